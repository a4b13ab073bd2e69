/*
 * Walks one in-memory text with a single read position. A text value takes the rest of the current
 * line and steps past its line end. A number takes the next run of non-blank bytes after skipping
 * blanks and line ends, so EndRow can drop the rest of that row. Reading past the end records its
 * line once through NoteMissingValue.
 */
#include "platform/value_reader.h"

#include <algorithm>
#include <limits>

#include "platform/errors.h"
#include "platform/number_text.h"

namespace platform {

namespace {

bool IsLineEnd(char c) {
  return c == '\n' || c == '\r';
}

// A byte of an unquoted item: anything above a blank but the separator.
bool IsBareItemByte(char c) {
  return static_cast<unsigned char>(c) > ' ' && c != ',';
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::string ValueReader::ReadText() {
  if (AtEnd()) NoteMissingValue();
  return ReadLine();
}

std::string ValueReader::ReadLine() {
  const size_t start = pos_;
  while (pos_ < data_.size() && !IsLineEnd(data_[pos_])) ++pos_;
  std::string line = data_.substr(start, pos_ - start);
  if (pos_ < data_.size()) {
    // A CR LF pair counts as one line end, so "a\r\nb" reads as "a" then "b" with no empty line
    // between them.
    if (data_[pos_] == '\r' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
  }
  return line;
}

void ValueReader::EndRow() {
  ReadLine();
}

std::string_view ValueReader::NextToken() {
  while (pos_ < data_.size() && (IsBlank(data_[pos_]) || IsLineEnd(data_[pos_]))) ++pos_;
  const size_t start = pos_;
  while (pos_ < data_.size() && !IsBlank(data_[pos_]) && !IsLineEnd(data_[pos_])) ++pos_;
  return std::string_view(data_).substr(start, pos_ - start);
}

int32_t ValueReader::ReadInt() {
  const std::string_view token = NextToken();
  if (token.empty()) {
    NoteMissingValue();
    return 0;
  }
  const auto v = ParseInteger(token);
  // The wider parsed value is range-checked before narrowing, so a token like 3000000000 throws
  // instead of wrapping.
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
    throw ConvertError("\"" + std::string(token) + "\" is not a valid integer value (line " +
                       std::to_string(LineNumber()) + ")");
  return static_cast<int32_t>(*v);
}

double ValueReader::ReadReal() {
  const std::string_view token = NextToken();
  if (token.empty()) {
    NoteMissingValue();
    return 0;
  }
  const auto v = ParseNumber(token);
  if (!v)
    throw ConvertError("\"" + std::string(token) + "\" is not a valid floating point value (line " +
                       std::to_string(LineNumber()) + ")");
  return *v;
}

int ValueReader::LineNumber() const {
  int line = 1;
  for (size_t i = 0; i < pos_ && i < data_.size(); ++i) {
    if (data_[i] == '\n')
      ++line;
    else if (data_[i] == '\r' && (i + 1 >= data_.size() || data_[i + 1] != '\n'))
      ++line;
  }
  return line;
}

std::vector<std::string> ValueReader::ParseCommaText(std::string_view line, size_t max_items) {
  std::vector<std::string> items;
  size_t i = 0;
  const size_t n = line.size();
  auto skip_blanks = [&] {
    while (i < n && static_cast<unsigned char>(line[i]) <= ' ') ++i;
  };
  skip_blanks();
  // max_items bounds both this loop and the trailing empty item, so the result never holds more
  // than max_items entries, and none for zero.
  while (i < n && items.size() < max_items) {
    std::string item;
    if (line[i] == '"') {
      ++i;
      while (i < n) {
        if (line[i] == '"') {
          // Inside quotes a doubled quote yields one quote, so "a""b" becomes a"b; a quote left
          // unclosed runs the item to the end of the line.
          if (i + 1 < n && line[i + 1] == '"') {
            item.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(line[i++]);
      }
    } else {
      while (i < n && IsBareItemByte(line[i])) item.push_back(line[i++]);
    }
    items.push_back(std::move(item));
    skip_blanks();
    if (i < n && line[i] == ',') {
      ++i;
      skip_blanks();
      // A trailing comma ends with an empty item.
      if (i >= n && items.size() < max_items) items.emplace_back();
    }
  }
  return items;
}

}  // namespace platform
