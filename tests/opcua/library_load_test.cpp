// Server library files that cannot be loaded safely: a copy of the built
// library cut short at several places (mapping it would end the process
// with a bus error at the first touch of a missing page), files that are no
// library, and a missing file. The service start goes on without OPC UA.
#include <elf.h>
#include <link.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/perem.h"
#include "core/value_bus.h"
#include "opcua/opcua.h"
#include "platform/cp1251.h"
#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "platform/process.h"
#include "service/service.h"
#include "tests/support/temp_dir.h"

namespace value_bus = core::value_bus;
using core::IecSlaveCreated;
using core::OpcUaNoAnonymous;
using core::OpcUaServerEnabled;
using core::Perem;
using core::PeremCount;
using service::ServiceSteps;
using service::StartService;
using service::Steps;

namespace {

using ::testing::HasSubstr;

std::string BuiltLibrary() {
  return platform::ReadWholeFile(testing_support::InTree(BROVANE_UA_LIB_DIR, "/libzetrik3.so"))
      .value_or("");
}

// Offsets inside the built library where a cut leaves its headers naming
// bytes past the end.
struct Cut {
  const char* where;
  size_t size;
};

std::vector<Cut> Cuts(const std::string& image) {
  ElfW(Ehdr) h{};
  std::memcpy(&h, image.data(), sizeof h);
  size_t segment_middle = 0;
  for (int i = 0; i < h.e_phnum; ++i) {
    ElfW(Phdr) p{};
    std::memcpy(&p, image.data() + h.e_phoff + i * sizeof p, sizeof p);
    if (p.p_type == PT_LOAD && p.p_filesz > 0)
      segment_middle = std::max<size_t>(segment_middle, p.p_offset + p.p_filesz / 2);
  }
  return {
      {"inside the ELF header", 20},
      {"inside the program headers", h.e_phoff + sizeof(ElfW(Phdr)) / 2},
      {"inside the last loadable segment", segment_middle},
      {"one byte short", image.size() - 1},
  };
}

TEST(UaLibraryLoad, FilesCutShortOrNoLibraryAreRefusedWithAReason) {
  testing_support::TempDir dir;
  const std::string image = BuiltLibrary();
  ASSERT_GT(image.size(), 4096u);
  for (const Cut& cut : Cuts(image)) {
    SCOPED_TRACE(cut.where);
    const std::string path = dir.File("cut.so");
    dir.Write("cut.so", image.substr(0, cut.size));
    std::string why;
    EXPECT_EQ(platform::DynamicLibrary::Open(path, &why), nullptr);
    EXPECT_EQ(why, "file shorter than its ELF headers say");
  }
  struct Other {
    const char* what;
    std::string bytes;
  };
  std::string wrong_class = image;
  wrong_class[EI_CLASS] = ELFCLASS32;
  const Other others[] = {
      {"text", "not a library at all\n"},
      {"empty", ""},
      {"another machine's class", wrong_class},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.what);
    dir.Write("other.so", o.bytes);
    std::string why;
    EXPECT_EQ(platform::DynamicLibrary::Open(dir.File("other.so"), &why), nullptr);
    EXPECT_FALSE(why.empty());
  }
  std::string why;
  EXPECT_EQ(platform::DynamicLibrary::Open(dir.File("missing.so"), &why), nullptr);
  EXPECT_FALSE(why.empty());
  // The whole file passes the check.
  dir.Write("whole.so", image);
  EXPECT_EQ(platform::CheckElfExtents(dir.File("whole.so")), "");
}

// The service start with only the OPC UA step, over a program directory
// that holds the given server library file.
class StartWithBrokenLibrary : public ::testing::Test {
 protected:
  StartWithBrokenLibrary() {
    saved_ = Steps();
    Steps() = ServiceSteps{};
    Steps().RegisterValueSinks = [] { opcua::RegisterValueSinks(); };
    Steps().StartOpcUa = [] { opcua::Start_OPC_UA(); };
    value_bus::ResetValueBus();
  }
  ~StartWithBrokenLibrary() override {
    Steps() = saved_;
    value_bus::ResetValueBus();
  }

  std::vector<std::string> OpcUaLogLines() const {
    std::vector<std::string> lines;
    for (const auto& line : platform::SplitLines(program_.dir().Read("log_service.txt")))
      if (line.find("OPC UA") != std::string::npos) lines.push_back(line);
    return lines;
  }
  bool StartFinished() const {
    return program_.dir().Read("log_service.txt").find("Полный запуск "_w) != std::string::npos;
  }

  testing_support::ProgramDirFixture program_;
  ServiceSteps saved_;
};

TEST_F(StartWithBrokenLibrary, TruncatedLibraryLeavesOpcUaOffWithOneLine) {
  struct Case {
    const char* what;
    bool no_anonymous;
    const char* file;
    size_t keep;  // bytes of the built library; 0: no file
  };
  const std::string image = BuiltLibrary();
  const Case cases[] = {
      {"cut short", false, "libzetrik3.so", image.size() / 2},
      {"cut short, anonymous refused", true, "libzetrik.so", image.size() - 100},
      {"missing", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(program_.dir().File("log_service.txt").c_str());
    if (c.keep > 0) program_.dir().Write(c.file, image.substr(0, c.keep));
    PeremCount = 1;
    Perem[1].Name = "Level";
    OpcUaServerEnabled = true;
    OpcUaNoAnonymous = c.no_anonymous;
    IecSlaveCreated = false;
    StartService();
    EXPECT_FALSE(OpcUaServerEnabled);
    const auto lines = OpcUaLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(platform::Cp1251ToUtf8(lines[0]), HasSubstr("OPC UA сервер выключен"));
    if (c.keep > 0) {
      EXPECT_THAT(lines[0], HasSubstr(c.file));
      EXPECT_THAT(lines[0], HasSubstr("file shorter than its ELF headers say"));
    }
    EXPECT_TRUE(StartFinished()) << "the rest of the start goes on";
    if (c.keep > 0) std::remove(program_.dir().File(c.file).c_str());
  }
}

}  // namespace
