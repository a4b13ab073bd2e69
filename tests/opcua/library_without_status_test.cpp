// A server library from before the entry point through which the service
// answers a write it did not apply: the service loads it, its server stays
// on, and one log line says that such writes are answered Good.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/globals.h"
#include "opcua/opcua.h"
#include "platform/cp1251.h"
#include "platform/dynamic_library.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;

TEST(UaLibraryWithoutWriteStatus, LoadsAndSaysOnceThatRefusedWritesAreAnsweredGood) {
  const testing_support::ProgramDirFixture program;
  const std::string dir = testing_support::InTree(BROVANE_UA_OLD_LIB_DIR, "");
  // The fixture is the fault: the library has every entry point but that one.
  const auto old = platform::DynamicLibrary::Open(dir + "/libzetrik3.so");
  ASSERT_NE(old, nullptr);
  ASSERT_NE(old->Symbol("Set_new_val_to_perem"), nullptr);
  ASSERT_EQ(old->Symbol("set_status_valwrite_by_index"), nullptr);

  core::OpcUaNoAnonymous = false;
  core::OpcUaServerEnabled = true;
  EXPECT_TRUE(opcua::LoadUAServerLib(dir));
  EXPECT_TRUE(core::OpcUaServerEnabled);

  std::vector<std::string> lines;
  for (const auto& line : platform::SplitLines(program.dir().Read("log_service.txt")))
    if (line.find("OPC UA") != std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(platform::Cp1251ToUtf8(lines[0]),
              HasSubstr("OPC UA сервер: в библиотеке " + dir +
                        "/libzetrik3.so нет точки входа set_status_valwrite_by_index: на "
                        "запись, которую сервис не принял, клиент получит ответ Good"));
  core::OpcUaServerEnabled = false;
}

}  // namespace
