/*
 * Exercises the text form of messages layer by layer: whole messages saved and loaded as UTF-16LE,
 * the entity table behind quoted values, the parser that cuts text into statements, the reader
 * that applies those statements to objects, and the list that holds the items. One sample reply
 * serves both directions, as the text a save must give and as the input of a load. The parser
 * tests flatten their input into a list of statements first, so kinds, names and values can be
 * checked by position.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "protocol/stream_data.h"
#include "protocol/vsk_entities.h"
#include "protocol/vsk_filer.h"
#include "support/buffer.h"
#include "support/exception.h"
#include "support/utf16.h"
#include "transport/stream.h"

namespace qm {
namespace {

const char kOkReply[] =
    "TStreamData {\n"
    "  Name = 'OK';\n"
    "  Objects = {\n"
    "    TStreamDataHeader {\n"
    "      Guid = 'System';\n"
    "      Name = 'Version';\n"
    "      Data = 'MQAuADAALgAwAC4AMQA=';\n"
    "      DataSize = 0;\n"
    "      DataType = dhtString;\n"
    "    }\n"
    "    TStreamDataHeader {\n"
    "      Guid = 'System';\n"
    "      Name = 'Compressed';\n"
    "      Data = 'RgBhAGwAcwBlAA==';\n"
    "      DataSize = 0;\n"
    "      DataType = dhtString;\n"
    "    }\n"
    "  }\n"
    "}\n";

// Both headers come from constructing the message; the test sets nothing but the name.
TEST(VSKTextTest, OkReplySavesByteForByte) {
  TStreamData message;
  message.SetName("OK");
  std::string bytes = message.SaveToBytes();
  EXPECT_EQ(bytes, Utf8ToUtf16Le(kOkReply));
  EXPECT_EQ(bytes.size() % 2, 0u);
}

// The message starts with stale data and a third header, so a count of 2 afterwards shows that
// loading replaces the old headers instead of adding to them.
TEST(VSKTextTest, OkReplyLoadsBack) {
  TStreamData message;
  message.SetData("stale");
  message.RegisterHeader("Database", "Handle", 7);
  message.LoadFromBytes(Utf8ToUtf16Le(kOkReply));
  EXPECT_EQ(message.Name(), "OK");
  EXPECT_EQ(message.Data(), "");  // cleared before loading
  ASSERT_EQ(message.Count(), 2);
  EXPECT_EQ(message.Item(0)->Guid(), "System");
  EXPECT_EQ(message.Item(0)->Name(), "Version");
  EXPECT_EQ(message.Item(0)->AsString(), "1.0.0.1");
  EXPECT_EQ(message.Item(1)->AsString(), "False");
  EXPECT_EQ(message.Item(1)->DataType(), dhtString);
  // A loaded header points back to the very message that holds it, not to some temporary list used
  // while reading.
  EXPECT_EQ(message.Item(1)->Items(), &message);
  // And it saves to the same text again.
  EXPECT_EQ(message.SaveToString(), kOkReply);
}

TEST(VSKTextTest, StreamAndFileFormsCarryTheSameBytes) {
  TStreamData message;
  message.SetName("OK");
  TMemoryStream memory;
  memory.WriteBuffer("xx", 2);  // written from the current position
  message.SaveToStream(memory);
  EXPECT_EQ(memory.DataString(), "xx" + Utf8ToUtf16Le(kOkReply));

  // Loading also starts at the current position, so the two bytes written ahead of the message
  // must be stepped over.
  memory.SetPosition(2);
  TStreamData loaded;
  loaded.LoadFromStream(memory);
  EXPECT_EQ(loaded.Name(), "OK");
  EXPECT_EQ(loaded.Count(), 2);

  std::string file = ::testing::TempDir() + "vsk_test_compressed.bin";
  message.CompressToFile(file);
  // Binary mode keeps the compressed bytes from being altered by line-end translation on Windows.
  std::ifstream in(file, std::ios::binary);
  std::string compressed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ZDecompress(compressed), Utf8ToUtf16Le(kOkReply));
  std::remove(file.c_str());
}

// Clear drops the two headers a new message starts with. With no name, data or headers left,
// neither a property line nor an Objects block is written.
TEST(VSKTextTest, EmptyListAndEmptyStringsAreNotWritten) {
  TStreamData message;
  message.Clear();
  EXPECT_EQ(message.SaveToString(), "TStreamData {\n}\n");
  message.LoadFromString("TStreamData {\n}\n");
  EXPECT_EQ(message.Count(), 0);
}

// The raw text, and what must stand between the quotes once it is saved.
struct EscapeCase {
  std::string text;
  std::string written;
};

// Clear leaves Name as the single property, so the whole saved text can be compared. Every
// ampersand is escaped, which keeps text that looks like an entity intact: "&apos&" is written
// "&and&apos&and&" and reads back as it was. A line feed followed by a carriage return is not a
// pair and gives two words.
TEST(VSKTextTest, QuotedValuesAreEscapedAndReadBack) {
  const std::vector<EscapeCase> cases = {
      {"it's", "it&apos&s"},
      {"a\r\nb", "a&weof&b"},
      {"a\nb", "a&ueof&b"},
      {"a\rb", "a&meol&b"},
      {"a&b", "a&and&b"},
      {std::string("a\0b", 3), "a&null&b"},
      {"{x};", "{x};"},  // braces and semicolons stay as they are inside quotes
      {"&apos&", "&and&apos&and&"},
      {"\n\r", "&ueof&&meol&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    TStreamData message;
    message.Clear();
    message.SetName(c.text);
    std::string text = message.SaveToString();
    EXPECT_EQ(text, "TStreamData {\n  Name = '" + c.written + "';\n}\n");
    TStreamData loaded;
    loaded.LoadFromString(text);
    EXPECT_EQ(loaded.Name(), c.text);
  }
}

// These words are understood on reading although saving a message does not produce them: a line
// feed is saved as "&ueof&", and braces and semicolons are left as they are.
TEST(VSKTextTest, ReaderKnowsTheExtraEscapeWords) {
  TStreamData message;
  message.LoadFromString("X { Name = 'a&eol&b&obkt&&cbkt&&scln&'; }");
  EXPECT_EQ(message.Name(), "a\nb{};");
}

// The pair must be tried before its single characters: "\r\n\n" gives "&weof&" for the pair, then
// "&ueof&". When decoding, "&and&" becomes "&" and the scan goes on behind it, so the "apos&" that
// follows is not joined with it into a quote.
TEST(VSKEntitiesTest, FirstMatchingEntryWinsAndResultIsNotRescanned) {
  TprmEntities entities;
  InitVSKEntities(entities);
  EXPECT_EQ(entities.Count(), 10u);
  EXPECT_EQ(entities.RenderText("\r\n\n", erwEncode), "&weof&&ueof&");
  EXPECT_EQ(entities.RenderText("&and&apos&", erwDecode), "&apos&");
  // A word cut short by the end of the text is left alone.
  EXPECT_EQ(entities.RenderText("x&apo", erwDecode), "x&apo");
  EXPECT_NE(entities.Find("&obkt&"), nullptr);
  // Entity words are matched by exact case, unlike property names.
  EXPECT_EQ(entities.Find("&OBKT&"), nullptr);
}

// The quote already in the string stays raw, because just the appended part is rendered. The table
// itself does encode braces and semicolons, unlike a saved message name.
TEST(VSKEntitiesTest, AppendedRenderingKeepsWhatTheTextHeld) {
  TprmEntities entities;
  InitVSKEntities(entities);
  std::string out = "Name = '";
  entities.AppendRenderedText(out, "plain", erwEncode);
  entities.AppendRenderedText(out, "it's {x};", erwEncode);
  EXPECT_EQ(out, "Name = 'plainit&apos&s &obkt&x&cbkt&&scln&");
  entities.AppendRenderedText(out, "&and&", erwDecode);
  EXPECT_EQ(out, "Name = 'plainit&apos&s &obkt&x&cbkt&&scln&&");
}

// Values are read into one reused string: a short value after a long one keeps nothing of it.
TEST(VSKTextTest, ShortValueAfterLongOneIsReadWhole) {
  // The order matters: a long name comes before a short section, and a long section before the
  // one-letter name "x", so a leftover tail would show.
  TStreamData sent;
  sent.SetName("a long name that does not fit in a short string");
  sent.RegisterHeader("Section With A Long Name", "x", std::string("1"));
  sent.RegisterHeader("S", "another long header name, past the short string room",
                      std::string("v"));
  TStreamData read;
  // A true result means the direct reader did the work; otherwise the general reader would have
  // been tested here instead.
  ASSERT_TRUE(read.LoadMessageBytes(sent.SaveMessageBytes()));
  EXPECT_EQ(read.Name(), sent.Name());
  ASSERT_EQ(read.Count(), sent.Count());
  for (int i = 0; i < sent.Count(); ++i) {
    EXPECT_EQ(read.Item(i)->Guid(), sent.Item(i)->Guid());
    EXPECT_EQ(read.Item(i)->Name(), sent.Item(i)->Name());
    EXPECT_EQ(read.Item(i)->Data(), sent.Item(i)->Data());
  }
}

struct ParsedStatement {
  TParserPosKind kind;
  std::string name;
  std::string value;
};

// Runs the parser to its end and keeps each statement it reports. The converted text sits in a
// local that outlives the parser.
std::vector<ParsedStatement> ParseAll(const std::string& text) {
  std::u16string units = Utf8ToUtf16(text);
  TVSKParser parser(units);
  std::vector<ParsedStatement> result;
  while (parser.Next()) {
    result.push_back({parser.Kind(), parser.Name(), parser.Value()});
  }
  return result;
}

// Blanks around names and values are trimmed, but a quoted value keeps its quotes and all inside
// them, so the semicolon and braces there end nothing. The lone semicolon is a statement of its
// own, since a line break parts it from the brace before it.
TEST(VSKParserTest, StatementKindsNamesAndTrimming) {
  auto statements = ParseAll("\t Root {\n  Prop =  ' a;{} ' ;\n  Comp : TKind {\n  ; \n }\n}\n");
  ASSERT_EQ(statements.size(), 6u);
  EXPECT_EQ(statements[0].kind, ppkObject);
  EXPECT_EQ(statements[0].name, "Root");
  EXPECT_EQ(statements[1].kind, ppkProperty);
  EXPECT_EQ(statements[1].name, "Prop");
  EXPECT_EQ(statements[1].value, "' a;{} '");
  EXPECT_EQ(statements[2].kind, ppkObject);
  EXPECT_EQ(statements[2].name, "Comp");
  EXPECT_EQ(statements[2].value, "TKind");
  EXPECT_EQ(statements[3].kind, ppkUnknown);
  EXPECT_EQ(statements[4].kind, ppkEOO);
  EXPECT_EQ(statements[5].kind, ppkEOO);
}

TEST(VSKParserTest, StopCharactersRightAfterTheStopAreSkipped) {
  // "}}" closes one level only; a statement cut short by the end is dropped.
  auto statements = ParseAll("A {\n B = 1;}} C = 2");
  // Both braces touch the semicolon after "1" and are skipped, so no ppkEOO appears. "C = 2" has
  // no stop character and is lost.
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0].kind, ppkObject);
  EXPECT_EQ(statements[1].kind, ppkProperty);
  EXPECT_EQ(statements[1].value, "1");
  statements = ParseAll("A {\n B {\n}}\n");
  // The first brace follows a line break and counts; the second touches it and is skipped. Two
  // objects are opened but just one end is reported.
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[2].kind, ppkEOO);
  EXPECT_TRUE(ParseAll(" \r\n\t").empty());
}

TEST(VSKReaderTest, NamesAndIdentifiersIgnoreCase) {
  TStreamData message;
  message.LoadFromString(
      "TStreamData {\n name = 'x';\n OBJECTS = {\n  TStreamDataHeader {\n"
      "   guid = 'Database';\n   datatype = DHTINTEGER;\n   datasize = 12;\n  }\n }\n}\n");
  EXPECT_EQ(message.Name(), "x");
  ASSERT_EQ(message.Count(), 1);
  EXPECT_EQ(message.Item(0)->Guid(), "Database");
  EXPECT_EQ(message.Item(0)->DataType(), dhtInteger);
  EXPECT_EQ(message.Item(0)->DataSize(), 12);
}

// The root is called "Other" and still loads, so its class name is not checked. The log folder is
// set up before the load so that the message logged on the way can be read back.
TEST(VSKReaderTest, UnconvertibleAndUnknownStatementsAreSkipped) {
  testing::TempLogHome log;
  TStreamData message;
  message.LoadFromString(
      "Other {\n Objects = {\n  TStreamDataHeader {\n   DataSize = abc;\n"
      "   DataType = dhtNothing;\n   Unknown = 5;\n   Name = 'kept';\n  }\n }\n}\n");
  ASSERT_EQ(message.Count(), 1);
  EXPECT_EQ(message.Item(0)->DataSize(), 0);
  EXPECT_EQ(message.Item(0)->DataType(), dhtString);
  EXPECT_EQ(message.Item(0)->Name(), "kept");
  // Only the unknown identifier is logged; a bad number reads as 0 and an unknown name is
  // passed over silently.
  std::string text = log.LogText();
  EXPECT_NE(text.find("invalid property [DataType]: dhtNothing\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("DataSize"), std::string::npos);
  EXPECT_EQ(text.find("Unknown"), std::string::npos);
}

TEST(VSKReaderTest, BrokenTextLoadsWhatItCan) {
  struct Case {
    const char* text;
    int headers;
    const char* name;
  };
  const std::vector<Case> cases = {
      // Cut short inside the second header: the first header and part of the second stay.
      {"TStreamData { Name = 'a'; Objects = { TStreamDataHeader { Name = 'h1'; }\n"
       " TStreamDataHeader { Name = 'h2'; Guid = 'cut",
       2, "a"},
      // Too many closing braces: everything after the root's close is ignored.
      {"TStreamData { Name = 'b';\n}\n}\n}\n Name = 'late';", 0, "b"},
      // No braces at all.
      {"Name = 'c';", 0, ""},
      // A nested object that names no property reads into the current object.
      {"TStreamData { Foo { Name = 'd'; }\n Data = 'x'; }", 0, "d"},
      // Garbage.
      {"{{{{;;;}}}}'''", 0, ""},
  };
  // Broken text must not throw. The counts of 0 also show that a new message's two headers are
  // cleared even when the text holds nothing usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TStreamData message;
    message.LoadFromString(c.text);
    EXPECT_EQ(message.Count(), c.headers);
    EXPECT_EQ(message.Name(), c.name);
  }
}

// Empty text is the exception to clearing: the name and the two starting headers survive.
TEST(VSKReaderTest, EmptyTextChangesNothing) {
  TStreamData message;
  message.SetName("keep");
  message.LoadFromString("");
  EXPECT_EQ(message.Name(), "keep");
  EXPECT_EQ(message.Count(), 2);
}

// The order goes from a, b, c to c, a, b after the move, to c, b, a after the exchange, and to c,
// b once a is extracted. Remove returns the index the item had, or -1 for one not in the list.
TEST(VSKItemsTest, OwningListOperations) {
  TStreamDataHeaders list;
  auto* a = list.ForceHeader("g", "a");
  auto* b = list.ForceHeader("g", "b");
  auto* c = list.ForceHeader("g", "c");
  EXPECT_EQ(c->ItemIndex(), 2);
  c->SetItemIndex(0);
  EXPECT_EQ(list.First(), c);
  list.Exchange(1, 2);
  EXPECT_EQ(list.GetItem(1), b);
  EXPECT_EQ(list.Extract(a), a);
  std::unique_ptr<TVSKItem> owned(a);  // extracted: ours to free
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Remove(a), -1);
  EXPECT_EQ(list.Remove(b), 1);
  EXPECT_EQ(list.Last(), c);
  EXPECT_THROW(list.GetItem(5), std::out_of_range);

  // A list that does not own its items cannot take over a new one.
  TVSKItems borrowed(false);
  EXPECT_THROW(borrowed.Add(std::make_unique<TStreamDataHeader>()), EprmException);
  // Locals are destroyed in reverse order, so this list is gone before the owner frees the item.
  borrowed.Add(c);  // linked, not owned: `list` still frees it
  EXPECT_EQ(borrowed.Count(), 1);
}

}  // namespace
}  // namespace qm
