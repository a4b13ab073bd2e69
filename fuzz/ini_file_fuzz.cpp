// Reads arbitrary bytes as an INI file the way the service does: "cnf.ini"
// (the exchange-log switch), "load.ini" (the OPC settings) and the INI files
// of INI-backed variables, which are also written. Memory must follow the
// file's size (the run's RSS limit catches a reader that multiplies it), and
// a value written must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/ini_file.h"
#include "tests/support/temp_dir.h"

namespace {

// A section or key name from the input's first line, so that names the file
// holds are looked up too.
std::string NameFrom(std::string_view data) {
  const size_t end = data.find_first_of("\r\n");
  std::string_view name = data.substr(0, end == std::string_view::npos ? data.size() : end);
  const size_t cut = name.find_first_of("[]=; \t");
  return std::string(name.substr(0, cut == std::string_view::npos ? name.size() : cut));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const testing_support::TempDir dir;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  dir.Write("f.ini", std::string(bytes));
  const std::string path = dir.File("f.ini");

  platform::IniFile ini(path);
  ini.ReadString("Save_Obmen_v_File", "Save_Obmen_v_File", "");
  ini.ReadBool("OPC", "AdviceCallback", false);
  ini.ReadInteger("OPC", "OPCUpdateRate", 500);
  const std::string name = NameFrom(bytes);
  ini.HasKey(name, name);
  ini.ReadString("", name, "");

  // An INI-backed variable writes its number under its section and key.
  const std::string section = name.empty() ? "Main" : name;
  ini.WriteFloat(section, "Speed", 2.5);
  if (ini.ReadString(section, "Speed", "") != "2.5") std::abort();
  try {
    ini.Save();
  } catch (const platform::Error&) {
    return 0;
  }
  const platform::IniFile again(path);
  if (again.ReadString(section, "Speed", "") != "2.5") std::abort();
  return 0;
}
