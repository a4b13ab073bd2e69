/*
 * Checks the name lookup over the global Perem table and the reset of a slot's fields to their
 * start values.
 */
#include "core/perem.h"

#include <gtest/gtest.h>

#include "core/globals.h"
#include "tests/support/temp_dir.h"

using core::FindPeremIndex;
using core::Perem;
using core::PeremCount;
using core::RebuildPeremNameIndex;
using core::ResetGlobalTables;
using core::stCoils;
using core::stNone;

namespace {

class PeremTable : public ::testing::Test {
 protected:
  testing_support::ProgramDirFixture program_;
};

TEST_F(PeremTable, LookupTakesTheFirstOfSameNamedVariables) {
  // Index 3 repeats the name a and index 5 lies past PeremCount, so the lookup must keep the first
  // a and ignore index 5.
  PeremCount = 4;
  Perem[1].Name = "a";
  Perem[2].Name = "b";
  Perem[3].Name = "a";
  Perem[4].Name = "";
  Perem[5].Name = "beyond";  // not a variable: past PeremCount
  RebuildPeremNameIndex();
  EXPECT_EQ(FindPeremIndex("a"), 1);
  EXPECT_EQ(FindPeremIndex("b"), 2);
  EXPECT_EQ(FindPeremIndex("A"), 0);  // case-sensitive
  EXPECT_EQ(FindPeremIndex("beyond"), 0);
  EXPECT_EQ(FindPeremIndex("missing"), 0);
}

TEST_F(PeremTable, EmptyTableFindsNothing) {
  RebuildPeremNameIndex();
  EXPECT_EQ(FindPeremIndex(""), 0);
  EXPECT_EQ(FindPeremIndex("x"), 0);
}

TEST_F(PeremTable, ResetReturnsEveryFieldToItsStart) {
  Perem[7].Name = "x";
  Perem[7].SlaveTable = stCoils;
  Perem[7].Value.Set("12");
  Perem[7].MBRegImage = 5;
  // SlaveAddress was never changed, yet it must read -1 after the reset, which is its start value.
  ResetGlobalTables();
  EXPECT_EQ(Perem[7].Name, "");
  EXPECT_EQ(Perem[7].SlaveTable, stNone);
  EXPECT_EQ(Perem[7].SlaveAddress, -1);
  EXPECT_EQ(Perem[7].Value.Get(), "");
  EXPECT_EQ(Perem[7].MBRegImage.load(), 0);
}

}  // namespace
