#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Reads a configuration file value by value in a fixed order:
// - a text is a whole line (up to LF, CR LF or a lone CR), blanks included;
// - a number is read after skipping blanks, tabs and line ends and ends at the
//   next blank or line end; EndRow() then skips the rest of that line;
// - a Boolean is an integer, True only when it is 1;
// - a string list is one line in comma-text form.
// At the end of the file a missing text reads as empty and a missing number as
// 0. A number position holding anything else throws platform::ConvertError.
class ValueReader {
 public:
  explicit ValueReader(std::string content) : data_(std::move(content)) {}

  std::string ReadText();
  int32_t ReadInt();
  double ReadReal();
  void EndRow();

  // One number on a line of its own.
  int32_t ReadIntLine() {
    const int32_t v = ReadInt();
    EndRow();
    return v;
  }
  double ReadRealLine() {
    const double v = ReadReal();
    EndRow();
    return v;
  }
  bool ReadBoolLine() { return ReadIntLine() == 1; }
  std::vector<std::string> ReadCommaTextLine(size_t max_items = SIZE_MAX) {
    return ParseCommaText(ReadText(), max_items);
  }

  bool AtEnd() const { return pos_ >= data_.size(); }
  // 1-based line number of the read position, for error messages.
  int LineNumber() const;

  // Whether a value was asked for after the end of the file (it read as 0 or
  // empty), and the line it would have stood on; the rest of a row that
  // EndRow skips is no value. A reader that stops asking at the end says so
  // with NoteMissingValue.
  bool RanOut() const { return ran_out_line_ > 0; }
  int RanOutLine() const { return ran_out_line_; }
  void NoteMissingValue() {
    if (ran_out_line_ == 0) ran_out_line_ = LineNumber();
  }

  // The items of a comma-text line; parsing stops after max_items items.
  static std::vector<std::string> ParseCommaText(std::string_view line,
                                                 size_t max_items = SIZE_MAX);

 private:
  std::string_view NextToken();
  std::string ReadLine();

  std::string data_;
  size_t pos_ = 0;
  int ran_out_line_ = 0;
};

}  // namespace platform
