#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A small INI file: "[section]" lines and "key=value" lines. Section and key
// names compare without regard to ASCII case; values are kept as bytes.
// Lines that are neither are kept as they are when the file is written back.
//
// Only the file's bytes are held: every look-up walks them again. The service
// reads a handful of keys from files of a few lines, and a file of any shape
// then costs its own size and no more.
class IniFile {
 public:
  // Loads the file; a missing file gives an empty one.
  explicit IniFile(std::string path);

  bool HasKey(const std::string& section, const std::string& key) const;
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& fallback) const;
  // An integer value; a missing or non-integer value gives the fallback.
  long long ReadInteger(const std::string& section, const std::string& key,
                        long long fallback) const;
  // A Boolean is an integer: 0 is False, any other integer True.
  bool ReadBool(const std::string& section, const std::string& key, bool fallback) const;

  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Writes the number in the service's number form ("." as decimal separator).
  void WriteFloat(const std::string& section, const std::string& key, double value);

  // Writes the file back, every line ended by LF. Throws platform::Error on failure.
  void Save() const;

 private:
  // One line of text_: its bytes are [begin, end); the next line starts at next.
  struct LineSpan {
    size_t begin = 0;
    size_t end = 0;
    size_t next = 0;
  };
  struct KeyLine {
    LineSpan line;
    std::string_view value;
  };
  std::optional<KeyLine> Find(std::string_view section, std::string_view key) const;
  // The last line that is not blank of the section, the header included.
  std::optional<LineSpan> LastLineOf(std::string_view section) const;

  std::string path_;
  std::string text_;
};

}  // namespace platform
