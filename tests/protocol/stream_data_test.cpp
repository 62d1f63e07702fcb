/*
 * Checks how a message of typed headers is held, converted and carried. The first tests fill
 * header lists and read them back as text, typed values and JSON. The wire tests write a message
 * to a memory stream as a ten character size, a zlib body of UTF-16LE text, a second size and a
 * raw block, then rewind and read it with a second reader. The limit tests build such bytes by
 * hand, often with "after" behind them, to see whether a refused message leaves the stream at the
 * start of the next one. The index tests change one list step by step and compare each lookup with
 * a plain scan.
 */
#include "protocol/stream_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/stream_data_writer.h"
#include "support/buffer.h"
#include "support/text_utils.h"
#include "support/utf16.h"
#include "transport/stream.h"
#include "transport/wrapper_stream.h"

namespace qm {
namespace {

// Section and name are matched without regard to case: "system" and "VERSION" find the header
// stored as System.Version.
TEST(StreamDataTest, NewMessageHoldsTwoDefaultHeaders) {
  TStreamData message;
  ASSERT_EQ(message.Count(), 2);
  EXPECT_EQ(message.AsString("system", "VERSION"), "1.0.0.1");
  EXPECT_EQ(message.AsString("System", "Compressed"), "False");
  EXPECT_EQ(message.Item(0)->DataType(), dhtString);
  EXPECT_EQ(message.Item(1)->DataType(), dhtString);
  EXPECT_EQ(message.Item(0)->Data(), "MQAuADAALgAwAC4AMQA=");
  message.Clear();
  EXPECT_EQ(message.Count(), 0);
}

TEST(StreamDataTest, RegisterHeaderOverwritesInPlaceKeepingFirstCase) {
  TStreamData message;
  message.RegisterHeader("Database", "Driver", "PG");
  message.RegisterHeader("database", "driver", "SQLite");
  // Two default headers and one of ours. The second registration differs in case alone, so it
  // finds the first and replaces its value; an append would give 4.
  ASSERT_EQ(message.Count(), 3);
  EXPECT_EQ(message.Item(2)->Guid(), "Database");
  EXPECT_EQ(message.Item(2)->Name(), "Driver");
  EXPECT_EQ(message.Item(2)->AsString(), "SQLite");
}

// The call is kept as a function because the overload is chosen from the argument's static type,
// which a table of plain values would lose. `text` and `type` are what the header must then
// report.
struct RegisterCase {
  const char* label;
  std::function<void(TStreamDataHeaders&)> store;
  const char* text;
  TDataHeaderType type;
};

TEST(StreamDataTest, RegisterHeaderOverloadsStoreTextAndType) {
  // The values are picked to show a wrong conversion. 4000000000 is above the largest signed
  // 32-bit number, 2147483647, so a signed path would print a negative. Currency counts
  // ten-thousandths, so 125000 reads as 12.5. A null variant has no type of its own here: it
  // becomes a string header with the text "NULL;".
  const std::vector<RegisterCase> cases = {
      {"string", [](auto& h) { h.RegisterHeader("g", "n", std::string("abc")); }, "abc", dhtString},
      {"int32", [](auto& h) { h.RegisterHeader("g", "n", std::int32_t{-42}); }, "-42", dhtInteger},
      {"uint32", [](auto& h) { h.RegisterHeader("g", "n", std::uint32_t{4000000000u}); },
       "4000000000", dhtCardinal},
      {"bool", [](auto& h) { h.RegisterHeader("g", "n", true); }, "True", dhtBoolean},
      {"currency", [](auto& h) { h.RegisterHeader("g", "n", Currency{125000}); }, "12.5",
       dhtCurrency},
      {"double", [](auto& h) { h.RegisterHeader("g", "n", 1.25); }, "1.25", dhtDouble},
      {"datetime", [](auto& h) { h.RegisterHeader("g", "n", DateTimeValue{45000.5}); }, "45000.5",
       dhtDateTime},
      {"variant null", [](auto& h) { h.RegisterHeader("g", "n", Variant::MakeNull()); }, "NULL;",
       dhtString},
      {"variant int64", [](auto& h) { h.RegisterHeader("g", "n", Variant(std::int64_t{1} << 40)); },
       "1099511627776", dhtInteger},
      {"variant bytes",
       [](auto& h) {
         // Bytes are written as unsigned decimals in braces; 255 would come out as -1 if they were
         // taken as signed.
         h.RegisterHeader("g", "n", Variant(TBytes{1, 2, 255}));
       },
       "{1,2,255}", dhtBytes},
      {"variant empty bytes", [](auto& h) { h.RegisterHeader("g", "n", Variant(TBytes{})); }, "",
       dhtBytes},
      {"variant bool", [](auto& h) { h.RegisterHeader("g", "n", Variant(false)); }, "False",
       dhtBoolean},
      {"variant string", [](auto& h) { h.RegisterHeader("g", "n", Variant("x")); }, "x", dhtString},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new list per case, so the type left by one overload can't pass for the result of the next.
    // A bare list starts empty, without the two headers a TStreamData brings, hence the count of
    // 1.
    TStreamDataHeaders headers;
    c.store(headers);
    ASSERT_EQ(headers.Count(), 1);
    EXPECT_EQ(headers.Item(0)->AsString(), c.text);
    EXPECT_EQ(headers.Item(0)->DataType(), c.type);
  }
}

// Value() picks the variant's kind from the stored type, not from how the text looks: "7"
// registered as a string stays a string, while the integer 7 comes back as a 32-bit integer. The
// exception is the text "NULL;", which reads as null even when it was registered as an ordinary
// string.
TEST(StreamDataTest, ValueFollowsDataType) {
  TStreamDataHeaders headers;
  EXPECT_EQ(headers.RegisterHeader("g", "b", true)->Value(), Variant(true));
  EXPECT_TRUE(headers.RegisterHeader("g", "null", Variant::MakeNull())->Value().IsNull());
  EXPECT_TRUE(headers.RegisterHeader("g", "text", "NULL;")->Value().IsNull());
  EXPECT_EQ(headers.RegisterHeader("g", "bytes", Variant(TBytes{1, 2, 255}))->Value(),
            Variant(TBytes{1, 2, 255}));
  EXPECT_EQ(headers.RegisterHeader("g", "i", 7)->Value(), Variant(std::int32_t{7}));
  EXPECT_EQ(headers.RegisterHeader("g", "s", "7")->Value(), Variant("7"));

  // Byte lists in their other accepted forms.
  TStreamDataHeader* bytes = headers.ForceHeader("g", "list");
  // The type is set once, before the loop; SetText replaces the text and leaves the type, so each
  // text below is parsed as a byte list.
  bytes->SetDataType(dhtBytes);
  // Square brackets, braces or no brackets are all accepted. In "[1, 2.9, x]" the fraction of 2.9
  // is dropped and x, not being a number, counts as 0, so an item that can't be read still takes
  // its place in the result.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, TBytes>>{
           {"[]", {}}, {"{}", {}}, {"[1, 2.9, x]", {1, 2, 0}}, {"3,4", {3, 4}}}) {
    bytes->SetText(text);
    EXPECT_EQ(bytes->Value(), Variant(expected)) << text;
  }
}

// The typed getters fall back to zero or false on text they can't read, so callers need no
// exception handling around them.
TEST(StreamDataTest, TypedViewsNeverRaise) {
  TStreamDataHeaders headers;
  auto* h = headers.RegisterHeader("g", "n", "abc");
  EXPECT_EQ(h->AsInteger(), 0);
  EXPECT_EQ(h->AsDouble(), 0.0);
  EXPECT_FALSE(h->AsBoolean());
  // 4294967297 is 2^32 + 1. The cardinal view keeps the low 32 bits, which leaves 1.
  h->SetText("4294967297");
  EXPECT_EQ(h->AsCardinal(), 1u);
  // The comma is skipped as a thousands separator and reading stops at the unit: "1,234.5 kg"
  // gives 1234.5.
  h->SetText("1,234.5 kg");
  EXPECT_DOUBLE_EQ(h->AsDouble(), 1234.5);
  for (const char* yes : {"1", "T", "true", "Y", "yes", "t"}) {
    h->SetText(yes);
    EXPECT_TRUE(h->AsBoolean()) << yes;
  }
  for (const char* no : {"0", "F", "N", "x", ""}) {
    h->SetText(no);
    EXPECT_FALSE(h->AsBoolean()) << no;
  }
  // SetData stores the encoded form directly, without the encoding SetText does, so AsString has
  // to cope with input that isn't Base64.
  h->SetData("!!not base64 at all!!");
  EXPECT_NO_THROW(h->AsString());
  // A missing header reads as empty or zero.
  EXPECT_EQ(headers.AsString("x", "y"), "");
  EXPECT_EQ(headers.AsInteger("x", "y"), 0);
  EXPECT_FALSE(headers.AsBoolean("x", "y"));
}

TEST(StreamDataTest, EnumHeadersCopiesOneSection) {
  TStreamData message;
  message.RegisterHeader("Database", "Handle", 1);
  // The section is chosen without regard to case and the Database header stays out, so 2 headers
  // come back, not 3.
  auto copies = message.EnumHeaders("system");
  ASSERT_EQ(copies->Count(), 2);
  // Item 0 of the copies is the Version header. Changing it must not reach the message, which is
  // read again below.
  copies->Item(0)->SetText("changed");
  EXPECT_EQ(message.AsString("System", "Version"), "1.0.0.1");
}

// A message counts as OK by its name, compared without regard to case, so a new, unnamed one isn't
// OK. SysError on a message also renames it to "Error"; on a bare header list, which has no name,
// it just stores the System.Error header.
TEST(StreamDataTest, IsOKAndSysError) {
  TStreamData message;
  EXPECT_FALSE(message.IsOK());
  message.SetName("ok");
  EXPECT_TRUE(message.IsOK());
  message.SysError("lost");
  EXPECT_EQ(message.Name(), "Error");
  EXPECT_EQ(message.SysErrorText(), "lost");

  TStreamDataHeaders headers;
  headers.SysError("lost");
  EXPECT_EQ(headers.AsString("System", "Error"), "lost");
  // The list fills the %s places in order. The header from the call before is overwritten, which
  // is why the count below stays 1.
  headers.SysError("Invalid API [%s]", {"Foo"});
  EXPECT_EQ(headers.AsString("System", "Error"), "Invalid API [Foo]");
  EXPECT_EQ(headers.Count(), 1);
  headers.SysWarning("Not Found", "x");
  EXPECT_EQ(headers.AsString("Warning", "Not Found"), "x");
}

TEST(StreamDataJsonTest, MakeJsonHasFixedMembersInOrder) {
  TStreamData message;
  message.RegisterHeader("Database", "Handle", 5);
  // The whole dump is compared, so the order of the members counts as well as their values. Data
  // is plain text here, not the Base64 of Data(), and DataType is the enumeration's number: 0 for
  // a string, 1 for the integer Handle. An empty buffer adds no "Buffer" member.
  EXPECT_EQ(message.MakeJSON().dump(),
            R"({"Items":[{"Guid":"System","Name":"Version","Data":"1.0.0.1","DataSize":0,)"
            R"("DataType":0},{"Guid":"System","Name":"Compressed","Data":"False","DataSize":0,)"
            R"("DataType":0},{"Guid":"Database","Name":"Handle","Data":"5","DataSize":0,)"
            R"("DataType":1}]})");
  message.Buffer().WriteBytes("ab");
  EXPECT_EQ(message.MakeJSON()["Buffer"], "YWI=");
}

TEST(StreamDataJsonTest, LoadJsonAppendsHeadersAndSetsBuffer) {
  TStreamData message;
  message.Buffer().WriteBytes("old");
  std::string text =
      R"({"Items":[{"Guid":"A","Name":"B","Data":"héllo","DataSize":3,"DataType":1},{}]})";
  // Loading adds to what is there: the two default headers stay at 0 and 1, and the two items land
  // at 2 and 3.
  message.LoadJSON(text.data(), text.size());
  ASSERT_EQ(message.Count(), 4);
  EXPECT_EQ(message.Item(2)->AsString(), "héllo");
  // DataSize is taken from the JSON as given; it isn't worked out from the text, which is longer
  // than 3 here.
  EXPECT_EQ(message.Item(2)->DataSize(), 3);
  EXPECT_EQ(message.Item(2)->DataType(), dhtInteger);
  EXPECT_EQ(message.Item(3)->Guid(), "");
  EXPECT_EQ(message.Buffer().Count(), 0);  // no "Buffer" member clears it

  text = R"({"Buffer":"YWI="})";
  // Without "Items" the header list has nothing to add, but the buffer is still replaced, by the
  // decoded bytes.
  message.LoadJSON(text.data(), text.size());
  EXPECT_EQ(message.Buffer().View(), "ab");
}

TEST(StreamDataJsonTest, BadJson) {
  TStreamData message;
  std::string broken = R"({"Items":[)";
  // Text that doesn't parse is passed over without an exception and the list keeps its two
  // defaults. Text that parses but has the wrong shape raises EInvalidCast instead, as the loop
  // below shows.
  message.LoadJSON(broken.data(), broken.size());
  EXPECT_EQ(message.Count(), 2);
  for (std::string not_object : {"[1,2]", "42", R"({"Items":[5]})"}) {
    EXPECT_THROW(message.LoadJSON(not_object.data(), not_object.size()), EInvalidCast)
        << not_object;
  }
  // A type outside the enumeration is kept as a string header.
  std::string odd = R"({"Items":[{"Guid":1,"Name":null,"DataType":99,"DataSize":1e30}]})";
  // Scalars of another kind are converted, so the number 1 becomes the Guid "1". Neither a size
  // too large for an integer nor a null name may raise.
  message.LoadJSON(odd.data(), odd.size());
  EXPECT_EQ(message.Item(message.Count() - 1)->Guid(), "1");
  EXPECT_EQ(message.Item(message.Count() - 1)->DataType(), dhtString);
}

// --- binary form over a memory stream ---

TEST(StreamDataWireTest, FormatSize) {
  // The size field is ten characters, left aligned and padded with spaces. Ten digits fill it, so
  // 9999999999 is the largest size it can carry.
  EXPECT_EQ(TStreamDataWriter::FormatSize(0), "0         ");
  EXPECT_EQ(TStreamDataWriter::FormatSize(1234), "1234      ");
  EXPECT_EQ(TStreamDataWriter::FormatSize(1234567890), "1234567890");
}

TEST(StreamDataWireTest, BinaryReplyLayoutAndRoundTrip) {
  TMemoryStream memory;
  {
    TmnWrapperStream stream(&memory);
    TStreamDataWriter writer(stream);
    writer.SetName("OK");
    writer.RegisterHeader("Database", "Handle", 9);
    writer.WriteResponse();
  }
  const std::string& bytes = memory.DataString();
  ASSERT_GT(bytes.size(), 20u);
  // stoul stops at the padding, so the field converts without trimming.
  std::size_t body_size = std::stoul(bytes.substr(0, 10));
  EXPECT_EQ(static_cast<unsigned char>(bytes[10]), 0x78);  // zlib header
  // Size field, body, second size field. The second one is written even when there is no raw
  // block, and then reads 0.
  ASSERT_EQ(bytes.size(), 10 + body_size + 10);
  EXPECT_EQ(bytes.substr(10 + body_size), "0         ");
  std::string text = Utf16LeToUtf8(ZDecompress(bytes.substr(10, body_size)));
  // The 38 characters are 20 for the class line, 15 for the name line and 3 for the start of the
  // next. The head carries the class name of the object that was saved, here the writer.
  EXPECT_EQ(text.substr(0, 38), "TStreamDataWriter {\n  Name = 'OK';\n  O");

  memory.SetPosition(0);
  TmnWrapperStream stream(&memory);
  TStreamDataWriter reader(stream);
  // Bytes left from earlier use must not survive a message whose raw block is empty.
  reader.Response().Buffer().WriteBytes("stale");
  reader.ReadResponse();
  EXPECT_TRUE(reader.Response().IsOK());
  EXPECT_EQ(reader.Response().Count(), 3);
  EXPECT_EQ(reader.Response().AsInteger("database", "handle"), 9);
  EXPECT_EQ(reader.Response().Buffer().Count(), 0);
}

// A thread answers a repeated message from the texts it kept: each message sent must still be
// zlib's stream of the general writer's text, and read back whole, ASCII or not.
TEST(StreamDataWireTest, RepeatedMessagesTravelAsTheGeneralWriterWritesThem) {
  // The order matters: a repeat follows its first sending, and the last message returns to ASCII
  // after the others, so a text kept from one message would show if it were sent for another.
  const struct {
    const char* Title;
    std::string Value;
  } messages[] = {{"ASCII", "select 1"},
                  {"ASCII again", "select 1"},
                  {"beyond ASCII", "Größe €"},
                  {"beyond ASCII again", "Größe €"},
                  {"ASCII after", "select 1"}};
  for (const auto& m : messages) {
    SCOPED_TRACE(m.Title);
    TMemoryStream memory;
    std::string expected_text;
    {
      TmnWrapperStream stream(&memory);
      TStreamDataWriter writer(stream);
      writer.SetName("OK");
      writer.RegisterHeader("Database", "SQL", m.Value);
      // Taken from the same writer before it sends, so both texts describe the same headers and
      // the same class name.
      expected_text = writer.SaveToBytes();
      writer.WriteResponse();
    }
    const std::string& bytes = memory.DataString();
    const std::size_t body_size = std::stoul(bytes.substr(0, 10));
    EXPECT_EQ(bytes.substr(10, body_size), ZCompress(expected_text));

    memory.SetPosition(0);
    TmnWrapperStream stream(&memory);
    TStreamDataWriter reader(stream);
    reader.ReadResponse();
    // The same text but for the class name at its head.
    const auto body_of = [](const std::string& text) {
      // The text is UTF-16LE, so the brace is followed by a zero byte. The length 2 is given
      // because a plain literal would end at that zero and match a lone brace byte.
      return text.substr(text.find(std::string("{\0", 2)));
    };
    EXPECT_EQ(body_of(reader.Response().SaveToBytes()), body_of(expected_text));
    EXPECT_EQ(reader.Response().AsString("Database", "SQL"), m.Value);
  }
}

TEST(StreamDataWireTest, RawBlockTravelsAsItIs) {
  TMemoryStream memory;
  // The length is given because the first byte is zero: 4 control bytes, a space and 7 letters
  // make 12.
  std::string raw("\0\1\2\xff payload", 12);
  {
    TmnWrapperStream stream(&memory);
    TStreamDataWriter writer(stream);
    writer.SetName("OK");
    writer.Buffer().WriteBytes(raw);
    writer.WriteResponse();
  }
  // The last 22 bytes are the ten character size and the 12 raw bytes, which are not compressed.
  EXPECT_EQ(memory.DataString().substr(memory.DataString().size() - 22), "12        " + raw);
  memory.SetPosition(0);
  TmnWrapperStream stream(&memory);
  TStreamDataWriter reader(stream);
  reader.ReadResponse();
  EXPECT_EQ(reader.Response().Buffer().View(), raw);
}

TEST(StreamDataWireTest, SizeFieldParsing) {
  struct Case {
    std::string field;
    bool raises;
  };
  // Spaces are allowed on both sides of the number. No number, zero, a negative one and an empty
  // stream all end in the same message, since none gives a body to read.
  for (const auto& c : std::vector<Case>{{"abcdefghij", true},
                                         {"0         ", true},
                                         {"-5        ", true},
                                         {"", true},
                                         {"   42     ", false},
                                         {"3000000000", false}}) {
    TMemoryStream memory(c.field);
    TmnWrapperStream stream(&memory);
    TStreamDataWriter reader(stream);
    if (c.raises) {
      try {
        reader.ReadResponse();
        // ADD_FAILURE records the failure without throwing, so the handler below doesn't take it
        // for the expected exception.
        ADD_FAILURE() << "no exception for [" << c.field << "]";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "stream size = 0");
      }
    } else {
      // A size read in full (beyond 32 bits too), nothing behind it: never taken as whole,
      // and nothing of it taken.
      EXPECT_ANY_THROW(reader.ReadResponse());
      EXPECT_EQ(reader.Response().Name(), "");
      EXPECT_EQ(reader.Response().Count(), 0);
    }
  }
}

// Records the largest single read asked of the device.
class RecordingStream : public TmnBufferStream {
 public:
  // The read buffer is set to zero so that the counts recorded in DoRead reflect what the reader
  // asks for, not the size of a buffer in between.
  explicit RecordingStream(std::string data) : data_(std::move(data)) { SetReadBufferSize(0); }
  bool Connected() override { return pos_ < data_.size(); }
  std::int64_t largest_read = 0;

 protected:
  std::int64_t DoRead(void* Buffer, std::int64_t Count) override {
    // Records the count asked for, before it is cut to what is left; the count delivered would
    // hide an oversized request.
    largest_read = std::max(largest_read, Count);
    // n is at most what is left, so pos_ can't pass the end, and once the data is used up the read
    // returns 0.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(Count), data_.size() - pos_);
    std::memcpy(Buffer, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<std::int64_t>(n);
  }
  std::int64_t DoWrite(const void*, std::int64_t Count) override { return Count; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(StreamDataWireTest, HugeAnnouncedSizeReadsOnlyWhatArrives) {
  // Within the bounds: read in pieces as the bytes come, and a short body is not taken.
  TStreamDataLimits limits;
  // Raised above the announced 2000000000, so the size itself is accepted and the missing bytes
  // are what raises.
  limits.MaxBody = 3000000000;
  // The ten digits fill the size field exactly, so the 100 characters after them are all body.
  RecordingStream stream("2000000000" + std::string(100, 'x'));
  TStreamDataWriter reader(stream);
  reader.SetLimits(limits);
  EXPECT_THROW(reader.ReadResponse(), EStreamDataTruncated);
  EXPECT_EQ(reader.Response().Name(), "");
  EXPECT_LE(stream.largest_read, static_cast<std::int64_t>(TStreamDataWriter::kReadChunk));
}

// The wire form of a binary message: body, raw block size field, raw block.
std::string BinaryWire(const std::string& vsk_text, const std::string& raw = "") {
  // The first size counts the compressed bytes, not the text. Without a raw block the second size
  // is still written, as 0.
  const std::string body = ZCompress(Utf8ToUtf16Le(vsk_text));
  return TStreamDataWriter::FormatSize(static_cast<std::int64_t>(body.size())) + body +
         TStreamDataWriter::FormatSize(static_cast<std::int64_t>(raw.size())) + raw;
}

// VSK text of a message named `name` with `count` empty headers.
std::string ManyHeadersText(const std::string& name, int count) {
  // The name goes in unescaped, so it must not contain a quote.
  std::string text = "TStreamData {\n  Name = '" + name + "';\n  Objects = {\n";
  for (int i = 0; i < count; ++i)
    text += "    TStreamDataHeader {\n    }\n";
  return text + "  }\n}\n";
}

TEST(StreamDataLimitsTest, MessagesOverABoundAreRefused) {
  TStreamDataLimits small;
  small.MaxHeaders = 50;
  small.MaxBody = 4096;
  small.MaxRawBlock = 100;
  struct Case {
    const char* label;
    TDataProtocol protocol;
    std::string wire;
    bool in_step;  // whether the whole message was read anyway
  };
  // 51 empty objects, one more than MaxHeaders allows.
  std::string items = "[";
  for (int i = 0; i < 51; ++i)
    items += std::string(i == 0 ? "" : ",") + "{}";
  items += "]";
  const std::string json_many = "{\"Items\":" + items + "}";
  // 80 bytes in all, far below MaxBody, so the depth of 40 is the one thing that can be refused.
  const std::string json_deep = std::string(40, '[') + std::string(40, ']');
  // The first three messages fit the size bounds and are refused for their content, after they
  // were read whole. The last three are refused on a size field alone, 5000 against 4096 or 101
  // against 100, with the announced bytes still unread, so the stream can't be used for a next
  // message. The JSON form has one size field and no raw block.
  const std::vector<Case> cases = {
      {"headers over the bound", dpVSK, BinaryWire(ManyHeadersText("Echo", 51)), true},
      {"headers over the bound, JSON", dpJSON,
       TStreamDataWriter::FormatSize(static_cast<std::int64_t>(json_many.size())) + json_many,
       true},
      {"JSON nested too deep", dpJSON,
       TStreamDataWriter::FormatSize(static_cast<std::int64_t>(json_deep.size())) + json_deep,
       true},
      {"body over the bound", dpVSK, "5000      " + std::string(5000, 'x'), false},
      {"body size beyond 32 bits", dpVSK, "9999999999", false},
      {"raw block over the bound", dpVSK,
       BinaryWire(ManyHeadersText("Echo", 1), std::string(101, 'r')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TMemoryStream memory(c.wire + "after");
    TmnWrapperStream stream(&memory);
    TStreamDataWriter reader(stream, c.protocol);
    reader.SetLimits(small);
    try {
      reader.ReadResponse();
      ADD_FAILURE() << "not refused";
    } catch (const EStreamDataLimit& e) {
      EXPECT_EQ(e.InStep(), c.in_step);
      EXPECT_NE(e.Message().find("limit"), std::string::npos) << e.Message();
      // The position of the stream means something just when the message was read whole; then
      // "after" must come next.
      if (c.in_step) {
        EXPECT_EQ(stream.ReadBytes(5), "after");
      }
    }
    // Never more headers than the bound, whatever came.
    EXPECT_LE(reader.Response().Count(), 50);
  }
}

TEST(StreamDataLimitsTest, HeadersAtTheBoundAreLoaded) {
  TStreamDataLimits limits;
  // The bound is inclusive: 50 headers load, where 51 are refused in the test above.
  limits.MaxHeaders = 50;
  TMemoryStream memory(BinaryWire(ManyHeadersText("Echo", 50), "raw"));
  TmnWrapperStream stream(&memory);
  TStreamDataWriter reader(stream);
  reader.SetLimits(limits);
  reader.ReadResponse();
  EXPECT_EQ(reader.Response().Count(), 50);
  EXPECT_EQ(reader.Response().Buffer().View(), "raw");
}

TEST(StreamDataLimitsTest, CutShortMessagesRaise) {
  const std::string whole = BinaryWire(ManyHeadersText("Echo", 2), "0123456789");
  // One cut for each part: 5 falls in the first size field and 12 two bytes into the body. The
  // tail is a ten character size and ten raw bytes, so 15 off the end splits that size field, and
  // 1 off the end loses the last raw byte.
  for (std::size_t cut : {std::size_t{5}, std::size_t{12}, whole.size() - 15, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    TMemoryStream memory(whole.substr(0, cut));
    TmnWrapperStream stream(&memory);
    TStreamDataWriter reader(stream);
    EXPECT_THROW(reader.ReadResponse(), EStreamDataTruncated);
  }
  const std::string json = R"({"Items":[]})";
  // Announces 100 bytes and brings 12. The JSON is complete in itself, so the announced size must
  // decide, not whether the text parses.
  TMemoryStream memory(TStreamDataWriter::FormatSize(100) + json);
  TmnWrapperStream stream(&memory);
  TStreamDataWriter reader(stream, dpJSON);
  EXPECT_THROW(reader.ReadResponse(), EStreamDataTruncated);
}

TEST(StreamDataLimitsTest, HighlyCompressedHeaderTextIsBoundedByWhatWasSent) {
  // About 10 MB of header text from a body of about 10 KB: over the allowance plus 256 times
  // the compressed bytes, so it is refused before it is held.
  std::string text =
      "TStreamData {\n  Name = 'Echo';\n  Data = '" + std::string(5000000, 'a') + "';\n}\n";
  TMemoryStream memory(BinaryWire(text) + "after");
  TmnWrapperStream stream(&memory);
  TStreamDataWriter reader(stream);
  EXPECT_THROW(reader.ReadResponse(), EZDecompressionLimitError);
  // The refusal comes after the rest of the message was taken, so the stream stands at the next
  // one.
  EXPECT_EQ(stream.ReadBytes(5), "after");
  TStreamDataLimits limits;
  // With nothing sent the bound is the bare allowance. It grows with the compressed size until
  // MaxHeaderText caps it, as 2^40 bytes show.
  EXPECT_EQ(limits.HeaderTextBound(0), limits.InflateAllowance);
  EXPECT_EQ(limits.HeaderTextBound(std::int64_t{1} << 40), limits.MaxHeaderText);
}

TEST(StreamDataLimitsTest, RefusedNameMakesNoHeaders) {
  TMemoryStream memory(BinaryWire(ManyHeadersText("NoSuchCommand", 1000), "raw block") + "after");
  TmnWrapperStream stream(&memory);
  TStreamDataWriter reader(stream);
  // The filter must be set before the read, as it decides on the name while the message is loaded.
  // Returning false doesn't raise: the name is kept for the caller to report, the headers are not
  // made, and the raw block is read off the stream and dropped.
  reader.Response().SetNameFilter([](const std::string& name) { return name == "Echo"; });
  reader.ReadResponse();
  EXPECT_TRUE(reader.Response().NameRefused());
  EXPECT_EQ(reader.Response().Name(), "NoSuchCommand");
  EXPECT_EQ(reader.Response().Count(), 0);
  EXPECT_EQ(reader.Response().Buffer().Count(), 0);
  EXPECT_EQ(stream.ReadBytes(5), "after");
}

TEST(StreamDataIndexTest, LookupsFollowEveryChangeOfTheList) {
  // The index beside the list must give what a scan from the front would give.
  auto scan = [](const TStreamDataHeaders& list, const std::string& guid,
                 const std::string& name) -> TStreamDataHeader* {
    // The first match from the front wins, which is the rule the index has to keep when headers
    // share a section and name.
    for (int i = 0; i < list.Count(); ++i)
      if (SameText(list.Item(i)->Guid(), guid) && SameText(list.Item(i)->Name(), name))
        return list.Item(i);
    return nullptr;
  };
  auto header = [](const std::string& guid, const std::string& name) {
    auto h = std::make_unique<TStreamDataHeader>();
    h->SetGuid(guid);
    h->SetName(name);
    return h;
  };
  struct Step {
    const char* label;
    std::function<void(TStreamData&)> change;
  };
  // The steps run in this order on one message, each starting from the list the one before left.
  // Together they reach the index by adding, renaming, moving, removing and reloading. Insert
  // takes over a raw pointer, hence the release(), and Extract gives its header back to the
  // caller, hence the delete.
  const std::vector<Step> steps = {
      {"append a duplicate", [&](TStreamData& m) { m.Add(header("params", "A")); }},
      {"insert a duplicate in front",
       [&](TStreamData& m) { m.Insert(0, header("PARAMS", "a").release()); }},
      {"rename the first", [](TStreamData& m) { m.Item(0)->SetName("b"); }},
      {"move a section", [](TStreamData& m) { m.Item(1)->SetGuid("Other"); }},
      {"delete the first", [](TStreamData& m) { m.Delete(0); }},
      {"exchange", [](TStreamData& m) { m.Exchange(0, m.Count() - 1); }},
      {"move", [](TStreamData& m) { m.Move(0, m.Count() - 1); }},
      {"assign over",
       [](TStreamData& m) {
         // Assign changes section and name at once, without the caller using SetGuid or SetName,
         // and the index must follow that too.
         TStreamDataHeader source;
         source.SetGuid("Params");
         source.SetName("c");
         m.Item(0)->Assign(source);
       }},
      {"extract", [](TStreamData& m) { delete m.Extract(m.Item(0)); }},
      {"register into an existing one", [](TStreamData& m) { m.RegisterHeader("params", "B", 7); }},
      {"clear and load again",
       [](TStreamData& m) {
         std::string bytes = m.SaveToBytes();
         m.Clear();
         m.LoadFromBytes(bytes);
       }},
  };
  // A short list is scanned, a long one indexed: the same steps on both.
  for (int filler : {0, 40}) {
    SCOPED_TRACE(filler);
    TStreamData message;
    for (int i = 0; i < filler; ++i)
      message.RegisterHeader("Filler", "f" + std::to_string(i), "");
    // "A" matches "a" and overwrites it, so this makes three headers, not four.
    for (const char* name : {"a", "b", "c", "A"})
      message.RegisterHeader("Params", name, std::string(name));
    // Unlike RegisterHeader, Add doesn't look for an existing match, so the list now holds
    // Params.a twice and lookups must settle on the first.
    message.Add(header("Params", "a"));
    for (const auto& step : steps) {
      SCOPED_TRACE(step.label);
      step.change(message);
      // Pointers are compared, not values, so finding the wrong one of two duplicates fails as
      // well. "F3" finds a filler in the long list and nothing in the short one.
      for (const char* guid : {"Params", "params", "Other", "System", "filler"})
        for (const char* name : {"a", "A", "b", "c", "Version", "missing", "F3"})
          EXPECT_EQ(message.FindHeader(guid, name), scan(message, guid, name))
              << guid << "." << name;
    }
  }
}

TEST(StreamDataIndexTest, ManyNoticesKeepTheirOrderAndFirstValues) {
  TStreamData reply;
  const int count = 50000;
  // Each registration first looks for an existing header. Scanning the list for that would take
  // about 50000 * 50000 / 2, or 1.25 billion, comparisons.
  for (int i = 0; i < count; ++i)
    reply.RegisterHeader("Notices", "p" + std::to_string(i), "Not Found");
  // A second registration overwrites in place instead of appending.
  reply.RegisterHeader("notices", "P7", "Found");
  // The two default headers come first, so notice p0 sits at 2 and the last one at count + 1. The
  // second P7 added nothing.
  ASSERT_EQ(reply.Count(), count + 2);
  EXPECT_EQ(reply.Item(2)->Name(), "p0");
  EXPECT_EQ(reply.Item(count + 1)->Name(), "p" + std::to_string(count - 1));
  EXPECT_EQ(reply.AsString("Notices", "p7"), "Found");
  EXPECT_EQ(reply.AsString("Notices", "p49999"), "Not Found");
}

TEST(StreamDataWireTest, BadBodiesRaiseAfterTheRawBlock) {
  struct Case {
    const char* label;
    std::string body;
  };
  // One body fails at once, the other is a valid stream that unpacks to two bytes more than 64
  // MiB, though its compressed form is small.
  const std::vector<Case> cases = {
      {"not zlib", "this is not a zlib stream"},
      {"too large", ZCompress(std::string((64u << 20) + 2, 'A'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Put together by hand because neither body is message text. Behind it come a raw block of 3
    // bytes and the start of a next message.
    std::string wire = TStreamDataWriter::FormatSize(static_cast<std::int64_t>(c.body.size())) +
                       c.body + "3         abc" + "after";
    TMemoryStream memory(wire);
    TmnWrapperStream stream(&memory);
    TStreamDataWriter reader(stream);
    // The error in the body is raised once the raw block has been read too. Raised earlier, it
    // would leave "3         abc" to be taken for the next message.
    EXPECT_THROW(reader.ReadResponse(), EZDecompressionError);
    // The whole message was consumed: the next bytes are the next message's.
    EXPECT_EQ(stream.ReadBytes(5), "after");
  }
}

}  // namespace
}  // namespace qm
