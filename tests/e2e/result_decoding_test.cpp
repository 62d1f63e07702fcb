// The client's reading of result blocks and status texts, and the text forms it prints.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/result_printer.h"
#include "client/result_set.h"
#include "support/buffer.h"

namespace qm {
namespace {

// Feeds hand-made row blocks, compressed replies and status JSON to the client's decoders and
// compares the rows, then gives hand-made result sets to the printers and compares their exact
// text. Blocks are put together from values, F and R, so the tests do not spell out the marker
// bytes. The block cases run twice, whole through DecodeResultBlock and cut in two through
// DecodeSplit, and both ways must give the same rows or the same error. The tests share no state
// beyond these two constants.
const std::string F = std::string(kFieldSeparator);
const std::string R = std::string(kRowTerminator);

// The rows of Block fed to the piecewise decoder in two pieces split at At.
TqmRows DecodeSplit(const std::string& Block, std::size_t Columns, std::size_t At) {
  // The decoder carries an unfinished value or marker from one Feed to the next, and Finish hands
  // over the rows after the last piece. At may be 0 or Block.size(), which makes one piece empty;
  // a larger At makes substr throw std::out_of_range.
  TResultBlockDecoder decoder(Columns);
  decoder.Feed(std::string_view(Block).substr(0, At));
  decoder.Feed(std::string_view(Block).substr(At));
  return decoder.Finish();
}

TEST(ResultBlockTest, SplitsRowsAndKeepsNullApartFromEmpty) {
  struct Case {
    const char* Name;
    std::string Block;
    std::size_t Columns;
    std::vector<TqmRow> Expected;
  };
  // The column count decides what a bare terminator means: with one column R is a row holding an
  // empty text, with none it is a row without values. "NULL;" is null only when it fills the whole
  // value.
  const Case cases[] = {
      {"two rows", "1" + F + "a" + R + "2" + F + "NULL;" + R, 2, {{"1", "a"}, {"2", std::nullopt}}},
      {"empty values", F + R, 2, {{"", ""}}},
      {"one column, empty text", R, 1, {{""}}},
      {"no columns, two rows", R + R, 0, {{}, {}}},
      {"empty block", "", 3, {}},
      {"null marker only as a whole value", "NULL;x" + F + "xNULL;" + R, 2, {{"NULL;x", "xNULL;"}}},
      {"other characters that share the markers' lead byte",
       "\xEE\x80\x80" + F + "\xEE\xEE\x80\x83" + R,
       2,
       {{"\xEE\x80\x80", "\xEE\xEE\x80\x83"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(DecodeResultBlock(c.Block, c.Columns), c.Expected);
    // Pieces may end anywhere, inside a value or a marker.
    for (std::size_t at = 0; at <= c.Block.size(); ++at) {
      // The split points include 0 and the full size, so even the empty block is fed once, as two
      // empty pieces.
      SCOPED_TRACE(at);
      EXPECT_EQ(DecodeSplit(c.Block, c.Columns, at), c.Expected);
    }
  }
}

TEST(ResultBlockTest, PiecewiseDecodingKeepsManyRowsInOrder) {
  std::string block;
  std::vector<TqmRow> expected;
  for (int i = 0; i < 10000; ++i) {
    // The number stands in both columns, so a lost, repeated or mixed-up row shows. Rows grow by
    // two bytes with each further digit of i, which shifts the 7-byte cuts below against the
    // markers.
    block += std::to_string(i) + F + "row " + std::to_string(i) + R;
    expected.push_back({std::to_string(i), "row " + std::to_string(i)});
  }
  TResultBlockDecoder decoder(2);
  for (std::size_t at = 0; at < block.size(); at += 7)
    decoder.Feed(std::string_view(block).substr(at, 7));
  EXPECT_EQ(decoder.Finish(), expected);
}

TEST(ResultBlockTest, MalformedBlocksRaise) {
  struct Case {
    const char* Name;
    std::string Block;
    std::size_t Columns;
  };
  // "cut short" has the right number of values and lacks only the last R, so an unterminated row
  // is an error and not a final row. Without columns a bare R is a row, but text before it is
  // refused.
  const Case cases[] = {
      {"too few values", "1" + R, 2},         {"too many values", "1" + F + "2" + F + "3" + R, 2},
      {"cut short", "1" + F + "2", 2},        {"cut inside a marker", "1" + F + "2\xEE\x80", 2},
      {"values without columns", "x" + R, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_THROW(DecodeResultBlock(c.Block, c.Columns), EqmResultError);
    for (std::size_t at = 0; at <= c.Block.size(); ++at) {
      SCOPED_TRACE(at);
      // The error may come from either Feed or from Finish. For "cut short" only Finish can tell,
      // because the bytes so far are the valid start of a row.
      EXPECT_THROW(DecodeSplit(c.Block, c.Columns, at), EqmResultError);
    }
  }
}

TEST(ResultBlockTest, DecodeResultReadsFieldsNoticesAndCompressedBuffer) {
  TStreamData reply;
  reply.SetName("OK");
  // Fields become columns in the order they are registered here, each with the data type set on
  // its header.
  reply.RegisterHeader("Fields", "id", "")->SetDataType(dhtInteger);
  reply.RegisterHeader("Fields", "name", "")->SetDataType(dhtString);
  reply.RegisterHeader("Notices", "x", "Not Found");
  reply.RegisterHeader("System", "BufferCompressed", true);
  reply.Buffer().WriteBytes(ZCompress("7" + F + "\xC3\xA9" + R));
  TqmResultSet result = DecodeResult(reply);
  ASSERT_EQ(result.Columns.size(), 2u);
  EXPECT_EQ(result.Columns[0].Name, "id");
  EXPECT_EQ(result.Columns[0].DataType, dhtInteger);
  ASSERT_EQ(result.Notices.size(), 1u);
  EXPECT_EQ(result.Notices[0].second, "Not Found");
  EXPECT_EQ(result.Rows, (std::vector<TqmRow>{{"7", "\xC3\xA9"}}));

  // A bomb or garbage in the buffer is refused, not inflated without end.
  TStreamData bomb;
  bomb.RegisterHeader("Fields", "a", "");
  bomb.RegisterHeader("System", "BufferCompressed", true);
  // 1 << 20 is 1048576 bytes of text, far above the 1024 allowed in the call below. The limit
  // counts inflated bytes.
  bomb.Buffer().WriteBytes(ZCompress(std::string(1 << 20, 'x')));
  EXPECT_THROW(DecodeResult(bomb, 1024), EZDecompressionLimitError);
  TStreamData garbage;
  garbage.RegisterHeader("System", "BufferCompressed", true);
  garbage.Buffer().WriteBytes("not zlib");
  EXPECT_THROW(DecodeResult(garbage), EZDecompressionError);
  // A zlib stream ends with a four-byte checksum, so without its last two bytes the row data is
  // still whole but the stream is unfinished. That must raise too, and not return the row.
  const std::string small = ZCompress("7" + F + "x" + R);
  TStreamData cut;
  cut.RegisterHeader("Fields", "a", "");
  cut.RegisterHeader("Fields", "b", "");
  cut.RegisterHeader("System", "BufferCompressed", true);
  cut.Buffer().WriteBytes(small.substr(0, small.size() - 2));
  EXPECT_THROW(DecodeResult(cut), EZDecompressionError);
}

// A block of many inflater buffers and row pages reads every row, and its faults reach the caller
// as they do from a small block: a row with a value too many deep inside, a stream cut short,
// more text than allowed.
TEST(ResultBlockTest, LargeCompressedBlocksDecodeTheSameWithTheirFaults) {
  std::string text;
  std::vector<TqmRow> expected;
  // A fixed seed gives the same text on every run. The hex digits are pseudo-random so that the
  // block stays large when compressed. The product wraps at 32 bits, and bits 16 to 19 pick the
  // digit because the low bits of such a generator repeat quickly: from 7 the first step gives
  // 3429651764, whose bits are 12, the digit "c".
  std::uint32_t x = 7;
  while (text.size() < 3 * 1024 * 1024) {
    std::string value;
    for (int i = 0; i < 24; ++i) {
      x = x * 1103515245u + 12345u;
      value += "0123456789abcdef"[(x >> 16) & 15];
    }
    expected.push_back({std::to_string(expected.size()), value});
    text += expected.back()[0].value() + F + value + R;
  }
  // Wraps an already compressed block in a reply with two columns. The returned pointer is a
  // temporary that lives to the end of the full expression, long enough for DecodeResult to read
  // it.
  auto reply_of = [](const std::string& block) {
    auto reply = std::make_unique<TStreamData>();
    reply->RegisterHeader("Fields", "n", "")->SetDataType(dhtInteger);
    reply->RegisterHeader("Fields", "v", "");
    reply->RegisterHeader("System", "BufferCompressed", true);
    reply->Buffer().WriteBytes(block);
    return reply;
  };
  const std::string block = ZCompress(text);
  EXPECT_EQ(DecodeResult(*reply_of(block)).Rows, expected);

  std::string broken = text;
  // Finds the first terminator in the second half and puts a third value right before it, so all
  // rows ahead of it are sound and the fault comes late.
  broken.insert(broken.size() / 2 + broken.substr(broken.size() / 2).find(R), F + "extra");
  EXPECT_THROW(DecodeResult(*reply_of(ZCompress(broken))), EqmResultError);
  EXPECT_THROW(DecodeResult(*reply_of(block.substr(0, block.size() / 2))), EZDecompressionError);
  EXPECT_THROW(DecodeResult(*reply_of(block), text.size() - 1), EZDecompressionLimitError);
}

TEST(StatusTest, DecodesMembersAndFillsWhatTheServerLeftOut) {
  TqmResultSet status =
      DecodeStatus(R"({"count":2,"items":[{"Handle":1,"RemoteIP":"127.0.0.1","LastAccess":86400,)"
                   R"("Commands":2,"Resource":"/tmp/a.db"},{"Handle":2}]})");
  ASSERT_EQ(status.Rows.size(), 2u);
  // LastAccess counts seconds from 1970, so 86400 is exactly one day later. The fifth column has
  // no member in the JSON and reads "0", while a missing Resource is null, as in the second row.
  EXPECT_EQ(status.Rows[0],
            (TqmRow{"1", "127.0.0.1", "1970-01-02 00:00:00", "2", "0", "/tmp/a.db"}));
  EXPECT_EQ(status.Rows[1][0], "2");
  EXPECT_EQ(status.Rows[1][5], std::nullopt);
  EXPECT_TRUE(DecodeStatus(R"({"items":[]})").Rows.empty());
  EXPECT_THROW(DecodeStatus("not json"), EqmResultError);
  EXPECT_THROW(DecodeStatus(R"({"items":[1]})"), EqmResultError);
}

TEST(PrinterTest, TableAlignsByDisplayWidthAndNumbersRight) {
  TqmResultSet result;
  // Column widths come from the widest shown text: "NULL" gives 4, the ten characters of the hex
  // form give 10. The accented word has five bytes but takes three places, so seven blanks follow;
  // the Chinese character has three bytes, takes two places and gets eight.
  result.Columns = {{"n", dhtInteger}, {"text", dhtString}};
  result.Rows = {
      {"10", "\xC3\xA9t\xC3\xA9"}, {"7", "\xE6\xBC\xA2"}, {std::nullopt, "a\nb"}, {"1", "\x1b[2J"}};
  // A value with control characters other than line breaks is binary to the printer: shown as
  // hex, it can neither break the grid nor drive the terminal.
  EXPECT_EQ(FormatTable(result),
            "+------+------------+\n"
            "| n    | text       |\n"
            "+------+------------+\n"
            "|   10 | \xC3\xA9t\xC3\xA9        |\n"
            "|    7 | \xE6\xBC\xA2         |\n"
            "| NULL | a b        |\n"
            "|    1 | \\x1b5b324a |\n"
            "+------+------------+\n"
            "(4 rows)\n");
}

// Bytes arrive one character per byte (SQLite, Firebird) or as bytes that are no UTF-8; either
// way every format shows "\x" and hex, never a raw zero byte.
TEST(PrinterTest, BinaryValuesAreHexInEveryFormat) {
  TqmResultSet result;
  result.Columns = {{"b", dhtString}};
  // The explicit length 4 keeps the leading zero byte, and the literal is split because "A" would
  // otherwise be read as part of the hex escape. C3 BF is the character U+00FF and stands for the
  // byte ff, which gives 00ff41. The second value is no UTF-8 and is shown byte by byte.
  result.Rows = {{std::string("\0\xC3\xBF"
                              "A",
                              4)},
                 {"\xFF\xFE"},
                 {"plain\ttext"}};
  EXPECT_EQ(FormatCsv(result), "b\r\n\\x00ff41\r\n\\xfffe\r\nplain\ttext\r\n");
  // JSON escapes the backslash, so two appear here where CSV prints one.
  EXPECT_EQ(FormatJson(result), R"([{"b":"\\x00ff41"},{"b":"\\xfffe"},{"b":"plain\ttext"}])"
                                "\n");
  // The accented letter lies below U+0100 and could stand for a byte, but without a control
  // character the value stays text.
  EXPECT_EQ(BinaryAsHex("caf\xC3\xA9"), std::nullopt);
}

// JSON numbers keep every digit of an exact number: a text a double would round stays a string.
TEST(PrinterTest, JsonKeepsExactNumbersExact) {
  TqmResultSet result;
  result.Columns = {{"c", dhtCurrency}, {"d", dhtDouble}, {"i", dhtInteger}};
  // The first currency value has 29 digits, more than a double holds, and becomes a string; one of
  // 15 digits stays a number. Trailing zeros add nothing, so the long 1.5 is a number as well.
  // 9223372036854775807 is the largest signed 64-bit integer, and the larger value beside it
  // becomes a string.
  result.Rows = {{"12345678901234567890.123456789", "0.1", "9223372036854775807"},
                 {"123456789012345", "1.50000000000000000000", "99999999999999999999"}};
  EXPECT_EQ(FormatJson(result),
            R"([{"c":"12345678901234567890.123456789","d":0.1,"i":9223372036854775807},)"
            R"({"c":123456789012345.0,"d":1.5,"i":"99999999999999999999"}])"
            "\n");
  EXPECT_EQ(FormatJsonLines(result),
            R"({"c":"12345678901234567890.123456789","d":0.1,"i":9223372036854775807})"
            "\n"
            R"({"c":123456789012345.0,"d":1.5,"i":"99999999999999999999"})"
            "\n");
}

TEST(PrinterTest, JsonTypesFollowColumnTypes) {
  TqmResultSet result;
  result.Columns = {{"i", dhtInteger},
                    {"d", dhtDouble},
                    {"b", dhtBoolean},
                    {"s", dhtString},
                    {"bad", dhtInteger}};
  // A text that does not fit its column's type, such as "x1" among integers, is printed as a
  // string and raises nothing. "007" keeps its zeros because its column is text.
  result.Rows = {{"-3", "1.5", "True", "007", "x1"}, {"4", "2", "f", std::nullopt, "1"}};
  EXPECT_EQ(FormatJson(result), R"([{"i":-3,"d":1.5,"b":true,"s":"007","bad":"x1"},)"
                                R"({"i":4,"d":2.0,"b":false,"s":null,"bad":1}])"
                                "\n");
}

TEST(PrinterTest, FormatNamesIgnoreCase) {
  // Starts as a format that no call below selects, so each comparison shows that the parser wrote
  // the result.
  TqmOutputFormat format = TqmOutputFormat::Table;
  EXPECT_TRUE(ParseOutputFormat("CSV", format));
  EXPECT_EQ(format, TqmOutputFormat::Csv);
  EXPECT_TRUE(ParseOutputFormat("Json", format));
  EXPECT_EQ(format, TqmOutputFormat::Json);
  EXPECT_TRUE(ParseOutputFormat("JSONL", format));
  EXPECT_EQ(format, TqmOutputFormat::JsonLines);
  EXPECT_FALSE(ParseOutputFormat("xml", format));
}

}  // namespace
}  // namespace qm
