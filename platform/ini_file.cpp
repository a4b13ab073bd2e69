/*
 * Keeps an INI file's text as one string and answers every read and write by walking its lines
 * again with ForEachLine, which tracks the section each line falls under. Find and LastLineOf turn
 * that walk into byte spans of text_. WriteString uses those spans to replace a key's line in
 * place, to insert after a section's last non-blank line, or to append a new section. Save writes
 * every line back with an LF ending.
 */
#include "platform/ini_file.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/number_text.h"

namespace platform {

namespace {

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// What one line of the file is, read from its trimmed bytes.
struct LineMeaning {
  bool header = false;
  std::string_view name;   // the section of a header, the key of a key line
  std::string_view value;  // the value of a key line
};

// A trimmed line of at least two bytes inside brackets is a header, even when it holds '='. A line
// without '=' or starting with ';' gives an empty meaning. For example, "  Port = 80 " gives the
// name "Port" and the value "80".
LineMeaning Classify(std::string_view raw) {
  const std::string_view t = Trim(raw);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']')
    return {true, Trim(t.substr(1, t.size() - 2)), {}};
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos || t.starts_with(';')) return {};
  return {false, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

// Calls visit(line, section, meaning) for every line in order, where section
// is the section the line belongs to (a header belongs to its own section).
// A visit that returns false ends the walk.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  std::string_view section;
  size_t pos = 0;
  while (pos < text.size()) {
    // A line ends at its first CR or LF, or at the end of the text. CR LF counts as one break, so
    // "a\r\nb" gives the line "a" with end 1 and next 3.
    const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    size_t next = end;
    if (next < text.size()) next += text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    const std::string_view raw = text.substr(pos, end - pos);
    const LineMeaning meaning = Classify(raw);
    // A section lasts until the next header; lines before any header belong to the empty section.
    if (meaning.header) section = meaning.name;
    if (!visit(raw, section, meaning, end, next)) return;
    pos = next;
  }
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {
  if (auto content = ReadWholeFile(path_)) text_ = std::move(*content);
}

std::optional<IniFile::KeyLine> IniFile::Find(std::string_view section,
                                              std::string_view key) const {
  std::optional<KeyLine> found;
  size_t begin = 0;
  // The visitor gets only end and next, so begin tracks where the current line starts. Only the
  // first matching key line counts; the walk stops there.
  ForEachLine(text_, [&](std::string_view, std::string_view in_section, const LineMeaning& m,
                         size_t end, size_t next) {
    // An empty name excludes blank lines and lines such as "=x".
    if (!m.header && !m.name.empty() && EqualsNoCase(in_section, section) &&
        EqualsNoCase(m.name, key)) {
      found = KeyLine{{begin, end, next}, m.value};
      return false;
    }
    begin = next;
    return true;
  });
  return found;
}

std::optional<IniFile::LineSpan> IniFile::LastLineOf(std::string_view section) const {
  std::optional<LineSpan> last;
  size_t begin = 0;
  ForEachLine(text_, [&](std::string_view raw, std::string_view in_section, const LineMeaning&,
                         size_t end, size_t next) {
    // The header itself counts, since it belongs to its own section. Trailing blank lines are
    // skipped, so an insertion lands right after the section's last content.
    if (EqualsNoCase(in_section, section) && !Trim(raw).empty()) last = LineSpan{begin, end, next};
    begin = next;
    return true;
  });
  return last;
}

bool IniFile::HasKey(const std::string& section, const std::string& key) const {
  return Find(section, key).has_value();
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
  const auto found = Find(section, key);
  return found ? std::string(found->value) : fallback;
}

long long IniFile::ReadInteger(const std::string& section, const std::string& key,
                               long long fallback) const {
  const auto found = Find(section, key);
  if (!found) return fallback;
  // An empty, non-integer or out-of-range value such as "12abc" gives the fallback.
  const auto v = ParseInteger(found->value);
  return v ? *v : fallback;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool fallback) const {
  // A text such as "yes" is not an integer and gives the fallback; "2" reads as true.
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
  const std::string entry = key + "=" + value;
  if (const auto found = Find(section, key)) {
    // Only [begin, end) is replaced, so the line keeps its original ending. The key is written as
    // the caller spelt it.
    text_.replace(found->line.begin, found->line.end - found->line.begin, entry);
    return;
  }
  // Insert after the last line of the section, or open the section at the end.
  if (const auto last = LastLineOf(section)) {
    // A line without an ending is the text's last line, where next equals end. For example, with
    // "[a]\nx=1", the last line has begin 4, end 7 and next 7, so "\ny=2" is inserted at 7.
    const bool has_line_end = last->next > last->end;
    text_.insert(last->next, has_line_end ? entry + "\n" : "\n" + entry);
    return;
  }
  // Empty text leaves this true, because the walk never visits a line, so no blank line goes
  // before the first section.
  bool last_line_blank = true;
  ForEachLine(text_,
              [&](std::string_view raw, std::string_view, const LineMeaning&, size_t, size_t) {
                last_line_blank = Trim(raw).empty();
                return true;
              });
  // An unended last line is ended first; then one blank line separates the new section. For
  // example, "a=1" becomes "a=1\n\n[s]\nk=v\n".
  if (!text_.empty() && text_.back() != '\n' && text_.back() != '\r') text_ += '\n';
  if (!last_line_blank) text_ += '\n';
  text_ += "[" + section + "]\n" + entry + "\n";
}

void IniFile::WriteFloat(const std::string& section, const std::string& key, double value) {
  WriteString(section, key, FormatNumber(value));
}

void IniFile::Save() const {
  std::string out;
  // CR LF and lone CR both become LF, and an unended last line gains one, so the output can be one
  // byte longer than text_. Empty text writes an empty file.
  out.reserve(text_.size() + 1);
  ForEachLine(text_,
              [&](std::string_view raw, std::string_view, const LineMeaning&, size_t, size_t) {
                out += raw;
                out += '\n';
                return true;
              });
  WriteWholeFile(path_, out);
}

}  // namespace platform
