#include "support/utf16.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Utf16Test, RoundTripsAcrossPlanes) {
  const std::string text = "OK \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";  // é, €, 😀
  const std::string le = Utf8ToUtf16Le(text);
  EXPECT_EQ(le.size(), 2u * (3 + 2 + 2 + 2));
  EXPECT_EQ(le.substr(0, 4), std::string("O\0K\0", 4));
  EXPECT_EQ(Utf16LeToUtf8(le), text);
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
}

TEST(Utf16Test, MalformedInputBecomesReplacementCharacter) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string utf8;
    std::string expected;
  } cases[] = {
      {"a\xFF"
       "b",
       "a" + replacement + "b"},                                  // invalid lead byte
      {"\xC3", replacement},                                      // cut short
      {"\xC0\xAF", replacement + replacement},                    // overlong
      {"\xED\xA0\x80", replacement + replacement + replacement},  // encoded surrogate
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.utf8)), c.expected);
  // An unpaired surrogate and an odd trailing byte in UTF-16LE input.
  EXPECT_EQ(Utf16LeToUtf8(std::string("\x00\xD8"
                                      "A\x00"
                                      "x",
                                      5)),
            replacement + "A");
}

// The ASCII fast paths take many characters a step: a non-ASCII character at every place
// around a step's edges, of each kind that ends an ASCII run, must come out as the plain
// conversion gives it.
TEST(Utf16Test, AsciiRunsOfEveryLengthConvertLikeThePlainPath) {
  const std::string breakers[] = {
      "\xC3\xA9",          // U+00E9: one byte in UTF-16LE is not zero-high ASCII
      "\xC5\x81",          // U+0141: its low byte is ASCII, its high byte is not zero
      "\xF0\x9F\x98\x80",  // a surrogate pair
      "\x7F",              // the last ASCII character: does not end the run
  };
  for (const std::string& breaker : breakers) {
    for (std::size_t before = 0; before <= 40; ++before) {
      const std::string text = std::string(before, 'a') + breaker + std::string(before % 19, 'z');
      std::string expected_le;
      for (char16_t unit : Utf8ToUtf16(text)) {
        expected_le.push_back(static_cast<char>(unit & 0xFF));
        expected_le.push_back(static_cast<char>(unit >> 8));
      }
      const std::string le = Utf8ToUtf16Le(text);
      ASSERT_EQ(le, expected_le) << before;
      ASSERT_EQ(Utf16LeToUtf8(le), text) << before;
      // One byte a unit only when every unit is ASCII; otherwise the bytes as they are.
      std::string units = "stale";
      const bool ascii = AssignAsciiUnits(units, le);
      ASSERT_EQ(ascii, breaker == "\x7F") << before;
      ASSERT_EQ(units, ascii ? text : le) << before;
    }
  }
}

TEST(Utf16Test, AsciiUnitsNeedAnEvenLength) {
  const struct {
    std::string Bytes;
    bool Ascii;
    std::string Units;
  } cases[] = {
      {"", true, ""},
      {std::string("a\0\0\0", 4), true, std::string("a\0", 2)},  // NUL is ASCII
      {std::string("a\0b", 3), false, std::string("a\0b", 3)},   // an odd last byte
  };
  for (const auto& c : cases) {
    std::string units = "stale";
    EXPECT_EQ(AssignAsciiUnits(units, c.Bytes), c.Ascii);
    EXPECT_EQ(units, c.Units);
  }
}

TEST(Utf16Test, Latin1MapsBytesToCodePoints) {
  EXPECT_EQ(Latin1ToUtf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(Utf8ToLatin1("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 ?");
}

}  // namespace
}  // namespace qm
