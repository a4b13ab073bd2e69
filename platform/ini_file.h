#pragma once

#include <string>
#include <vector>

namespace platform {

// A small INI file: "[section]" lines and "key=value" lines. Section and key
// names compare without regard to ASCII case; values are kept as bytes.
// Lines that are neither are kept as they are when the file is written back.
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

  // Writes the file back. Throws platform::Error on failure.
  void Save() const;

 private:
  struct Line {
    std::string text;
    std::string section;  // lower-cased section this line belongs to
    std::string key;      // lower-cased key, empty for other lines
    std::string value;
  };
  const Line* Find(const std::string& section, const std::string& key) const;

  std::string path_;
  std::vector<Line> lines_;
};

}  // namespace platform
