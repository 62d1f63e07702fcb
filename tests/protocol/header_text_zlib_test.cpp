#include "protocol/header_text_zlib.h"

#include <gtest/gtest.h>

#include <string>

#include "support/buffer.h"
#include "support/utf16.h"

namespace qm {
namespace {

// A repeat is answered from what the thread kept: the bytes must be zlib's own for that text,
// never those of the text before it, and the text comes back in the form it was kept in.
TEST(HeaderTextZlibTest, RepeatsGiveTheSameBytesAsZlib) {
  const std::string first = Utf8ToUtf16Le("Name = 'OK'; Objects = { Guid = 'System'; }");
  const std::string second = Utf8ToUtf16Le("Name = 'Error'; Objects = { Guid = 'System'; }");
  const std::string wide = Utf8ToUtf16Le("Name = 'Größe €';");    // units above 0x7F
  const std::string odd = first + "x";                            // an odd last byte
  const std::string nul = Utf8ToUtf16Le(std::string("a\0b", 3));  // NUL is ASCII too
  const std::string high_byte = Utf8ToUtf16Le("\u0141");  // its low byte is ASCII, not its high
  const std::string large = Utf8ToUtf16Le(std::string(20 * 1024, 'h'));  // too large to keep
  const std::string large_wide = large + wide;
  const std::string empty;
  for (const std::string* text :
       {&first, &first, &second, &wide, &wide, &first, &odd, &odd, &nul, &high_byte, &high_byte,
        &large, &large, &large_wide, &empty, &second, &empty}) {
    const std::string compressed = CompressHeaderText(*text);
    EXPECT_EQ(compressed, ZCompress(*text));
    // Without a copy: the thread's kept text, or Storage for one too large to keep.
    std::string storage;
    const TInflatedText units = InflateHeaderUnits(compressed, 1 << 20, storage);
    EXPECT_EQ(units.Ascii,
              text != &wide && text != &odd && text != &high_byte && text != &large_wide);
    EXPECT_EQ(units.Ascii ? Utf8ToUtf16Le(units.Units) : std::string(units.Units), *text);
    EXPECT_EQ(storage.empty(), text != &large && text != &large_wide);
    EXPECT_EQ(InflateHeaderText(compressed, 1 << 20), *text);
  }
}

// A UTF-8 text goes out as UTF-16LE, and is kept apart from a UTF-16LE text of the same bytes.
TEST(HeaderTextZlibTest, Utf8TextsAreCompressedAsUtf16) {
  const std::string ascii = "Name = 'OK';";
  const std::string wide = "Name = 'Größe';";
  const struct {
    const std::string* Text;
    bool Utf8;
  } calls[] = {{&ascii, true}, {&ascii, true}, {&ascii, false}, {&ascii, true},
               {&wide, true},  {&wide, false}, {&wide, true},   {&ascii, true}};
  for (const auto& call : calls) {
    const std::string expected = ZCompress(call.Utf8 ? Utf8ToUtf16Le(*call.Text) : *call.Text);
    EXPECT_EQ(call.Utf8 ? CompressHeaderUtf8(*call.Text) : CompressHeaderText(*call.Text),
              expected);
  }
}

// The limit is on the UTF-16LE text, and holds for a text the thread has kept as much as for a
// new one, whichever form it was kept in.
TEST(HeaderTextZlibTest, LimitHoldsOnRepeats) {
  for (const std::string& text : {std::string(1000, 'x'), Utf8ToUtf16Le(std::string(500, 'x'))}) {
    const std::string compressed = ZCompress(text);
    EXPECT_EQ(InflateHeaderText(compressed, 1000), text);
    EXPECT_THROW(InflateHeaderText(compressed, 999), EZDecompressionLimitError);
    EXPECT_EQ(InflateHeaderText(compressed, 1000), text);
  }
  EXPECT_THROW(InflateHeaderText("not zlib", 1000), EZDecompressionError);
}

}  // namespace
}  // namespace qm
