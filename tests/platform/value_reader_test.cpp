/*
 * Tests ValueReader, which reads texts, whole-line numbers, numbers within a row, and booleans
 * from text in order, and its static ParseCommaText splitter. One reader is walked through a fixed
 * sequence of calls, so each expectation depends on where the previous call left the position. The
 * same sequence is repeated for LF, CRLF and lone CR line ends.
 */
#include "platform/value_reader.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

TEST(ValueReader, ReadsTextsNumbersAndRowsWithEveryLineEnd) {
  for (const char* eol : {"\n", "\r\n", "\r"}) {
    const std::string e = eol;
    // The input holds, in order: a text with edge blanks, 12, an empty line, a row "-7 3 9 rest",
    // 2.5E1, 1, 2 and a last line without a line end.
    platform::ValueReader r("  text with blanks  " + e + "12" + e + e + "  -7 3 9 rest" + e +
                            "2.5E1" + e + "1" + e + "2" + e + "last");
    // ReadText keeps the leading and trailing blanks of its line.
    EXPECT_EQ(r.ReadText(), "  text with blanks  ");
    EXPECT_EQ(r.ReadIntLine(), 12);
    EXPECT_EQ(r.ReadInt(), -7);  // blank line skipped before a number
    EXPECT_EQ(r.ReadInt(), 3);
    r.EndRow();  // "9 rest" is dropped with the row
    // The exponent form is read as a real: 2.5E1 gives 25.
    EXPECT_DOUBLE_EQ(r.ReadRealLine(), 25.0);
    EXPECT_TRUE(r.ReadBoolLine());
    EXPECT_FALSE(r.ReadBoolLine());  // 2 is False
    EXPECT_EQ(r.ReadText(), "last");
    // Past the end: empty text and 0.
    EXPECT_EQ(r.ReadText(), "");
    // Past the end, the number readers give 0 instead of throwing.
    EXPECT_EQ(r.ReadIntLine(), 0);
    EXPECT_DOUBLE_EQ(r.ReadRealLine(), 0.0);
  }
}

TEST(ValueReader, NonNumberInANumberPositionIsAnError) {
  platform::ValueReader r("abc\n");
  EXPECT_THROW(r.ReadInt(), platform::ConvertError);
  platform::ValueReader big("99999999999\n");
  // An eleven-digit value too large for the result throws ConvertError rather than wrapping.
  EXPECT_THROW(big.ReadInt(), platform::ConvertError);
  platform::ValueReader real("1,5\n");
  // A comma is not taken as a decimal separator.
  EXPECT_THROW(real.ReadReal(), platform::ConvertError);
}

TEST(ValueReader, KeepsWindows1251BytesAsTheyAre) {
  const std::string bytes = "\xCF\xE0\xF0\xE0\xEC\xE5\xF2\xF0";  // "Параметр"
  platform::ValueReader r(bytes + "\r\n");
  // The CRLF is removed and every byte above 127 comes back unchanged.
  EXPECT_EQ(r.ReadText(), bytes);
}

TEST(CommaText, SplitsQuotedAndPlainItems) {
  using V = std::vector<std::string>;
  EXPECT_EQ(platform::ValueReader::ParseCommaText(""), V{});
  EXPECT_EQ(platform::ValueReader::ParseCommaText("a,b,c"), (V{"a", "b", "c"}));
  // Outside quotes, a blank separates items the same way a comma does.
  EXPECT_EQ(platform::ValueReader::ParseCommaText("a b"), (V{"a", "b"}));
  // Inside quotes, commas and blanks belong to the item, and a doubled quote gives one quote.
  EXPECT_EQ(platform::ValueReader::ParseCommaText("\"a b\",\"x,y\",\"say \"\"hi\"\"\""),
            (V{"a b", "x,y", "say \"hi\""}));
  EXPECT_EQ(platform::ValueReader::ParseCommaText("a, b ,c"), (V{"a", "b", "c"}));
  EXPECT_EQ(platform::ValueReader::ParseCommaText("a,,b"), (V{"a", "", "b"}));
  // A trailing comma yields a final empty item.
  EXPECT_EQ(platform::ValueReader::ParseCommaText("a,"), (V{"a", ""}));
  // Parsing stops after max_items items: a line of commas costs no more.
  EXPECT_EQ(platform::ValueReader::ParseCommaText("a,b,c", 2), (V{"a", "b"}));
  EXPECT_EQ(platform::ValueReader::ParseCommaText("a,", 1), (V{"a"}));
  EXPECT_EQ(platform::ValueReader::ParseCommaText(std::string(1000000, ','), 3), (V{"", "", ""}));
  // A limit of 0 gives no items at all.
  EXPECT_EQ(platform::ValueReader::ParseCommaText("a", 0), V{});
}

}  // namespace
