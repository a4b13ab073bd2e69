#include "platform/ini_file.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/number_text.h"
#include "platform/process.h"

namespace platform {

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {
  const auto content = ReadWholeFile(path_);
  if (!content) return;
  std::string section;
  for (const auto& raw : SplitLines(*content)) {
    Line line{raw, section, "", ""};
    const std::string t = Trim(raw);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      section = Lower(Trim(t.substr(1, t.size() - 2)));
      line.section = section;
    } else if (const size_t eq = t.find('='); eq != std::string::npos && !t.starts_with(';')) {
      line.key = Lower(Trim(t.substr(0, eq)));
      line.value = Trim(t.substr(eq + 1));
    }
    lines_.push_back(std::move(line));
  }
}

const IniFile::Line* IniFile::Find(const std::string& section, const std::string& key) const {
  const std::string s = Lower(section);
  const std::string k = Lower(key);
  for (const auto& line : lines_)
    if (!line.key.empty() && line.section == s && line.key == k) return &line;
  return nullptr;
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
  return Find(section, key) != nullptr;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
  const Line* line = Find(section, key);
  return line ? line->value : fallback;
}

long long IniFile::ReadInteger(const std::string& section, const std::string& key,
                               long long fallback) const {
  const Line* line = Find(section, key);
  if (!line) return fallback;
  const auto v = ParseInteger(line->value);
  return v ? *v : fallback;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool fallback) const {
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
  const std::string s = Lower(section);
  const std::string k = Lower(key);
  for (auto& line : lines_) {
    if (!line.key.empty() && line.section == s && line.key == k) {
      line.value = value;
      line.text = key + "=" + value;
      return;
    }
  }
  // Insert after the last line of the section, or open the section at the end.
  auto last = std::find_if(lines_.rbegin(), lines_.rend(),
                           [&](const Line& l) { return l.section == s && !Trim(l.text).empty(); });
  Line entry{key + "=" + value, s, k, value};
  if (last == lines_.rend()) {
    if (!lines_.empty() && !Trim(lines_.back().text).empty())
      lines_.push_back(Line{"", "", "", ""});
    lines_.push_back(Line{"[" + section + "]", s, "", ""});
    lines_.push_back(std::move(entry));
  } else {
    lines_.insert(last.base(), std::move(entry));
  }
}

void IniFile::WriteFloat(const std::string& section, const std::string& key, double value) {
  WriteString(section, key, FormatNumber(value));
}

void IniFile::Save() const {
  std::string out;
  for (const auto& line : lines_) {
    out += line.text;
    out += '\n';
  }
  WriteWholeFile(path_, out);
}

}  // namespace platform
