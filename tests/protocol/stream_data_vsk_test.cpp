// The direct writer and reader of a message's VSK text against the general filer: the same
// bytes out, the same message in, whatever the text holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/stream_data.h"
#include "support/utf16.h"

namespace qm {
namespace {

// Everything a message read from text can differ in.
std::string Dump(const TStreamData& message) {
  std::string text = "name=" + message.Name() + " data=" + message.Data() +
                     " cut=" + std::to_string(message.HeadersCut()) +
                     " refused=" + std::to_string(message.NameRefused()) + "\n";
  for (int i = 0; i < message.Count(); ++i) {
    const TStreamDataHeader* header = message.Item(i);
    text += header->Guid() + "|" + header->Name() + "|" + header->Data() + "|" +
            std::to_string(header->DataSize()) + "|" +
            std::to_string(static_cast<int>(header->DataType())) + "\n";
  }
  // Lookups go through the index that loading keeps.
  if (const TStreamDataHeader* found = message.FindHeader("database", "sql"))
    text += "sql=" + found->AsString() + "\n";
  return text;
}

struct MessageCase {
  const char* Title;
  std::function<void(TStreamData&)> Make;
  bool Direct;  // read straight (no surrogates in its text)
};

const std::vector<MessageCase>& Messages() {
  static const std::vector<MessageCase> cases = {
      {"the two default headers", [](TStreamData&) {}, true},
      {"nothing at all", [](TStreamData& m) { m.Clear(); }, true},
      {"a request of every kind",
       [](TStreamData& m) {
         m.SetName("ExecuteSQL");
         m.RegisterHeader("Database", "ServerID", std::string("202612110930251"));
         m.RegisterHeader("Database", "Handle", std::int32_t{-7});
         m.RegisterHeader("Database", "TRHandle", std::uint32_t{4000000000u});
         m.RegisterHeader("Database", "SQL", std::string("select 'a;b' from t where x = '{}'"));
         m.RegisterHeader("Params", "Flag", true);
         m.RegisterHeader("Params", "Money", Currency{123456});
         m.RegisterHeader("Params", "Ratio", 0.125);
         m.RegisterHeader("Params", "When", DateTimeValue{45000.5});
         m.RegisterHeader("Params", "Empty", std::string());
       },
       true},
      {"quotes, braces, entity words and line breaks in names",
       [](TStreamData& m) {
         m.SetName("O'K; {x}");
         m.SetData("&apos& & &and& \r\n\n\r tab\t end");
         m.RegisterHeader("G'uid{;}", "na\r\nme & &null&", std::string("v"));
         m.RegisterHeader(std::string("nul\0inside", 10), "  padded  ", std::string("w"));
       },
       true},
      {"accented and wide characters",
       [](TStreamData& m) {
         m.SetName("Ünïcødé");
         m.RegisterHeader("Données", "日本語", std::string("välue ✓"));
       },
       true},
      {"characters beyond the basic plane",
       [](TStreamData& m) {
         m.SetName("smile 😀");
         m.RegisterHeader("Database", "SQL", std::string("select '😀'"));
       },
       false},
      {"odd sizes and types",
       [](TStreamData& m) {
         TStreamDataHeader* header = m.RegisterHeader("A", "B", std::string("c"));
         header->SetDataSize(-2147483647 - 1);
         header = m.RegisterHeader("A", "C", std::string("d"));
         header->SetDataType(static_cast<TDataHeaderType>(42));
         header->SetDataSize(2147483647);
       },
       false},  // the out-of-range type is written as a number, which the general reader rejects
      {"many headers",
       [](TStreamData& m) {
         m.SetName("OK");
         for (int i = 0; i < 100; ++i)
           m.RegisterHeader("Fields", std::to_string(i), i);
       },
       true},
  };
  return cases;
}

TEST(StreamDataVSKTest, WriterGivesTheGeneralWritersBytes) {
  for (const MessageCase& c : Messages()) {
    SCOPED_TRACE(c.Title);
    TStreamData message;
    c.Make(message);
    EXPECT_EQ(message.SaveMessageBytes(), message.SaveToBytes());
  }
}

// An item of another class is written by the general writer, whatever it makes of it.
TEST(StreamDataVSKTest, OtherItemsTakeTheGeneralWriter) {
  TStreamData message;
  message.Add(std::make_unique<TStreamDataHeaders>());
  EXPECT_EQ(message.SaveMessageBytes(), message.SaveToBytes());
  std::string text = "untouched";
  EXPECT_FALSE(message.SaveMessageText(text));
  EXPECT_EQ(text, "untouched");
}

// Every message reads back as the general reader reads it, also when a header bound or a name
// filter turns headers away part of the way.
TEST(StreamDataVSKTest, ReaderLoadsWhatTheGeneralReaderLoads) {
  struct Limit {
    std::int64_t MaxHeaders;
    bool RefuseName;
  };
  for (const MessageCase& c : Messages()) {
    for (const Limit limit :
         {Limit{-1, false}, Limit{2, false}, Limit{0, false}, Limit{-1, true}}) {
      SCOPED_TRACE(std::string(c.Title) + " max " + std::to_string(limit.MaxHeaders) +
                   (limit.RefuseName ? " refusing" : ""));
      TStreamData source;
      c.Make(source);
      const std::string bytes = source.SaveToBytes();
      TStreamData direct;
      TStreamData general;
      for (TStreamData* m : {&direct, &general}) {
        m->SetMaxHeaders(limit.MaxHeaders);
        if (limit.RefuseName)
          m->SetNameFilter([](const std::string&) { return false; });
        m->RegisterHeader("Left", "Over", std::string("from before"));  // cleared by a load
      }
      EXPECT_EQ(direct.LoadMessageBytes(bytes), c.Direct);
      general.LoadFromBytes(bytes);
      EXPECT_EQ(Dump(direct), Dump(general));
    }
  }
}

// Text in another form than the writer's is read by the general reader, with its result: the
// direct reader never guesses.
TEST(StreamDataVSKTest, OtherFormsTakeTheGeneralReader) {
  struct Text {
    const char* Title;
    std::string Utf8;
    bool Direct;
  };
  const std::string header =
      "TStreamDataHeader {\n Guid = 'Database';\n Name = 'SQL';\n Data = 'cwBlAGwAZQBjAHQA';\n "
      "DataSize = 0;\n DataType = dhtString;\n }\n";
  const std::vector<Text> texts = {
      {"the writer's form", "TStreamData {\n  Name = 'OK';\n  Objects = {\n" + header + "}\n}\n",
       true},
      {"other blanks", "\r\n\tX{\tName='OK' ;\r\nObjects\t=\t{" + header + "}}\r\n", false},
      {"other blanks, apart", "\r\n\tX {\tName='OK' ;\r\nObjects\t=\t{" + header + "} }\r\n", true},
      {"long runs of blanks",
       "T" + std::string(15, ' ') + "{" + std::string(16, '\t') + "Name\r\n" +
           std::string(40, ' ') + "=\n\n\n" + std::string(17, ' ') + "'OK'" + std::string(33, ' ') +
           ";\r\n}" + std::string(48, ' '),
       true},
      {"only blanks after a word", "T {" + std::string(20, ' ') + "Name" + std::string(31, ' '),
       false},
      {"entity words", "T {\n Name = 'a&apos&b&obkt&&cbkt&&scln&&and&&eol&&null&';\n}\n", true},
      {"a name in another case", "T {\n name = 'OK';\n}\n", false},
      {"an unknown property", "T {\n Name = 'OK';\n Extra = 1;\n}\n", false},
      {"another class in the list", "T {\n Objects = {\n Header {\n Guid = 'A';\n }\n }\n}\n",
       false},
      {"a type in another case",
       "T {\n Objects = {\n TStreamDataHeader {\n DataType = dhtinteger;\n }\n }\n}\n", false},
      {"a size with more after it",
       "T {\n Objects = {\n TStreamDataHeader {\n DataSize = 12x;\n }\n }\n}\n", false},
      {"a size past 32 bits",
       "T {\n Objects = {\n TStreamDataHeader {\n DataSize = 99999999999;\n }\n }\n}\n", true},
      {"text after the message", "T {\n Name = 'OK';\n}\nT {\n Name = 'Error';\n}\n", false},
      {"a message cut short", "T {\n Name = 'OK';\n Objects = {\n" + header, false},
      {"a value cut short", "T {\n Name = 'O", false},
      {"a quote too many", "T {\n Name = 'O'K';\n}\n", false},
      {"stops side by side", "T {\n Name = 'OK';;\n Data = 'x';\n}\n", false},
      {"nothing", "", false},
      // Not ASCII, so read by the UTF-16LE reader: its names, numbers and types, and a name
      // longer than any it knows.
      {"a value beyond ASCII", "T {\n Name = 'Größe €';\n Objects = {\n" + header + "}\n}\n", true},
      {"a type and a size beyond ASCII",
       "T {\n Name = 'ä';\n Objects = {\n TStreamDataHeader {\n DataType = dhtInteger;\n "
       "DataSize = -12;\n }\n }\n}\n",
       true},
      {"a long unknown name beyond ASCII",
       "T {\n Name = 'ä';\n ObjectsObjectsObjectsObjects = 1;\n}\n", false},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.Title);
    for (const std::string& bytes :
         {Utf8ToUtf16Le(t.Utf8), Utf8ToUtf16Le(t.Utf8) + std::string(1, 'x')}) {
      TStreamData direct;
      TStreamData general;
      EXPECT_EQ(direct.LoadMessageBytes(bytes), t.Direct);
      general.LoadFromBytes(bytes);
      EXPECT_EQ(Dump(direct), Dump(general));
    }
    // An ASCII text read one byte a unit is read as its UTF-16LE units are.
    if (std::all_of(t.Utf8.begin(), t.Utf8.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      TStreamData narrow;
      TStreamData wide;
      EXPECT_EQ(narrow.LoadMessageUnits(t.Utf8, true), t.Direct);
      EXPECT_EQ(wide.LoadMessageUnits(Utf8ToUtf16Le(t.Utf8), false), t.Direct);
      EXPECT_EQ(Dump(narrow), Dump(wide));
    }
  }
}

}  // namespace
}  // namespace qm
