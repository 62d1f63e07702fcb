/*
 * Exercises a running data command server over loopback TCP, from ordinary requests to truncated,
 * oversized and undecodable ones. The fixture registers a few small commands, starts the server on
 * a port the system picks, and hands out client connections. Tests then talk either in raw bytes
 * (a header line ended by "\r", a ten-character size field, a body, and for the binary protocol a
 * second size field and raw block) or through TStreamDataWriter. Many checks reuse one connection,
 * so an answer must be read completely or its leftovers will be taken for the next one. Bad-input
 * tests finish by checking that the server still answers.
 */
#include "protocol/data_command_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/temp_folder.h"
#include "protocol/stream_data_writer.h"
#include "support/buffer.h"
#include "support/utf16.h"

namespace qm {
namespace {

// Echoes the request's "Test" section, its buffer and what the connection saw.
class EchoCommand : public TpdcDataCommand {
 public:
  using TpdcDataCommand::TpdcDataCommand;
  void Execute(TStreamDataWriter& Writer) override {
    Writer.SetName("OK");
    Writer.RegisterHeader("Test", "Value", AsString("Test", "Value"));
    // Read from the connection, not from the request, so RemoteIPIsThePeerAddress can tell the
    // socket's peer from an address claimed in the header line.
    Writer.RegisterHeader("Test", "RemoteIP", Connection().AsString("RemoteIP"));
    Writer.RegisterHeader("Test", "ServerID", ServerID());
    Writer.Buffer().WriteBytes(Request()->Buffer().View());
  }
};

// ErrorReplies expects the exception's text to come back unchanged as the error of an "Error"
// reply.
class FailCommand : public TpdcDataCommand {
 public:
  using TpdcDataCommand::TpdcDataCommand;
  void Execute(TStreamDataWriter& /*Writer*/) override { throw EmncException("it broke"); }
};

// The same check as FailCommand with a standard library exception: its what() text must reach the
// client too.
class StdFailCommand : public TpdcDataCommand {
 public:
  using TpdcDataCommand::TpdcDataCommand;
  void Execute(TStreamDataWriter& /*Writer*/) override { throw std::out_of_range("bad index"); }
};

// Echoes like its base but with locking switched on at construction, before Execute can run.
// ErrorReplies calls it after four failed requests on the same connection.
class LockingCommand : public EchoCommand {
 public:
  explicit LockingCommand(TpdcDataCommandConnection& Connection) : EchoCommand(Connection) {
    SetLocking(true);
  }
};

// Only a guard against a server that never answers: sanitizer builds run some cases ten
// times slower, so it is generous.
constexpr int kTimeoutMs = 60000;

class DataCommandServerTest : public ::testing::Test {
 protected:
  // Commands are registered before Start because an active server refuses registration, as the
  // Registration test shows.
  void SetUp() override {
    server_ = std::make_unique<TpdcDataCommandServer>();
    server_->RegisterCommand<EchoCommand>("Echo");
    server_->RegisterCommand<FailCommand>("Fail");
    server_->RegisterCommand<StdFailCommand>("StdFail");
    server_->RegisterCommand<LockingCommand>("Locked");
    // Port 0 makes the system choose a free port, so parallel test runs don't collide. The real
    // number is known only once the server has started, hence UsedPort() after Start.
    server_->SetPort("0");
    server_->SetBind("127.0.0.1");
    server_->Start(true);
    ASSERT_TRUE(server_->Connected());
    port_ = server_->UsedPort();
  }
  // Destroys the server while log_ still exists, so anything it logs while stopping goes to the
  // redirected log.
  void TearDown() override { server_.reset(); }

  // Opens a separate connection owned by the caller. The read time-out bounds how long a test can
  // hang on a silent server.
  std::unique_ptr<TpdcClientSocketStream> Connect() {
    auto stream = std::make_unique<TpdcClientSocketStream>("127.0.0.1", port_);
    stream->SetReadTimeout(kTimeoutMs);
    stream->Connect();
    return stream;
  }

  // Sends a raw header line and returns up to `count` bytes of the answer.
  std::string Ask(TmnBufferStream& stream, const std::string& line, std::int64_t count) {
    // Nothing is appended to the line, so callers include the closing "\r" themselves. A count
    // smaller than the answer leaves the remainder for the next read.
    stream.WriteRawByte(line);
    return stream.ReadBytes(count);
  }

  // Uses a new connection, which shows that the server still accepts clients and not merely that
  // an old one survived.
  void ExpectConnectionCheckStillWorks() {
    auto stream = Connect();
    EXPECT_EQ(Ask(*stream, "Command=C\r", 1), "O");
  }

  // The order matters: the log is redirected before the server logs anything.
  testing::TempLogHome log_;
  std::unique_ptr<TpdcDataCommandServer> server_;
  std::string port_;
};

TEST_F(DataCommandServerTest, ConnectionCheckAnyCase) {
  auto stream = Connect();
  // The lines share one connection, so a stray extra byte in one answer would fail the next check.
  // The last line starts with an empty line, which must be skipped without an answer of its own.
  for (const char* line : {"Command=C\r", "command=connect;\r",
                           "Protocol=VSK;COMMAND=c;Password=;\r", "\r\nCommand=C\r"}) {
    EXPECT_EQ(Ask(*stream, line, 1), "O") << line;
  }
}

TEST_F(DataCommandServerTest, IdentityQueryAnswersServerId) {
  auto stream = Connect();
  // All 15 digits have to be taken here; any left over would be read in place of the "O" below.
  std::string id = Ask(*stream, "Command=Version\r", 15);
  EXPECT_EQ(id, server_->ServerID());
  ASSERT_EQ(id.size(), 15u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  // No line end follows: the next answer comes straight after.
  EXPECT_EQ(Ask(*stream, "Command=C\r", 1), "O");
}

TEST_F(DataCommandServerTest, AnythingElseIsRefusedAfterAPause) {
  auto stream = Connect();
  // "Invalid Headers" is exactly 15 characters. The second line goes over the same connection, so
  // a refusal must not close it, and each refusal costs at least a second of test time.
  for (const char* line : {"Command=X\r", "Foo=1\r"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask(*stream, line, 15), "Invalid Headers") << line;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
}

TEST_F(DataCommandServerTest, DataRequestIsServedIgnoringNameCase) {
  auto stream = Connect();
  for (const char* name : {"Echo", "ECHO"}) {
    TStreamDataWriter writer(*stream);
    writer.SetName(name);
    writer.RegisterHeader("Test", "Value", "ünïcode; 'quoted' {braces}");
    // The explicit length is needed because the data starts with a NUL: one NUL, three letters and
    // one 0xFF byte make 5. Built without it, the string would be empty.
    writer.Buffer().WriteBytes(std::string("\0raw\xff", 5));
    writer.WriteData();
    const TStreamData& reply = writer.Response();
    EXPECT_TRUE(reply.IsOK()) << reply.SysErrorText();
    EXPECT_EQ(reply.AsString("Test", "Value"), "ünïcode; 'quoted' {braces}");
    EXPECT_EQ(reply.AsString("Test", "ServerID"), server_->ServerID());
    EXPECT_EQ(reply.AsString("System", "Version"), "1.0.0.1");
    EXPECT_EQ(reply.Buffer().View(), std::string("\0raw\xff", 5));
  }
}

TEST_F(DataCommandServerTest, ErrorReplies) {
  struct Case {
    const char* name;
    const char* error;
  };
  auto stream = Connect();
  // An empty name gets a different error from an unregistered one. The four failures run over one
  // connection, so each must leave it usable for the next.
  for (const auto& c : std::vector<Case>{{"Nothing", "Invalid Command :)"},
                                         {"Fail", "it broke"},
                                         {"StdFail", "bad index"},
                                         {"", "Missing Name :)"}}) {
    TStreamDataWriter writer(*stream);
    writer.SetName(c.name);
    writer.WriteData();
    EXPECT_EQ(writer.Response().Name(), "Error") << c.name;
    EXPECT_EQ(writer.Response().SysErrorText(), c.error);
    // The default headers first, as in every message the server sends.
    ASSERT_EQ(writer.Response().Count(), 3) << c.name;
    EXPECT_EQ(writer.Response().Item(0)->Name(), "Version");
    EXPECT_EQ(writer.Response().Item(1)->Name(), "Compressed");
  }
  // The same connection still serves.
  TStreamDataWriter writer(*stream);
  writer.SetName("Locked");
  writer.WriteData();
  EXPECT_TRUE(writer.Response().IsOK());
  EXPECT_EQ(Ask(*stream, "Command=C\r", 1), "O");
}

TEST_F(DataCommandServerTest, JsonRequestGetsJsonMissingName) {
  auto stream = Connect();
  // There is no top-level "Name", which is what triggers the error. A JSON message ends with its
  // body: no raw block size follows it.
  std::string body = R"({"Items":[{"Guid":"Test","Name":"Value","Data":"x"}]})";
  stream->WriteRawByte("Protocol=json;Command=Data;Password=;\r" +
                       TStreamDataWriter::FormatSize(static_cast<std::int64_t>(body.size())) +
                       body);
  std::string size = stream->ReadBytes(10);
  ASSERT_EQ(size.size(), 10u);
  // std::stoll stops at the first non-digit, so the spaces that pad the size field do no harm.
  std::string text = stream->ReadBytes(std::stoll(size));
  // Compares the exact text, so key order and the absence of whitespace are fixed as well. One
  // piece uses the R"x( delimiter because the smiley followed by a quote would end a plain raw
  // string early.
  EXPECT_EQ(text,
            R"({"Items":[{"Guid":"System","Name":"Version","Data":"1.0.0.1","DataSize":0,)"
            R"("DataType":0},{"Guid":"System","Name":"Compressed","Data":"False","DataSize":0,)"
            R"x("DataType":0},{"Guid":"System","Name":"Error","Data":"Missing Name :)",)x"
            R"("DataSize":0,"DataType":0}]})");

  // The client classes speak it too.
  TStreamDataWriter writer(*stream, dpJSON);
  writer.WriteData();
  EXPECT_EQ(writer.Response().AsString("System", "Error"), "Missing Name :)");
}

TEST_F(DataCommandServerTest, RemoteIPIsThePeerAddress) {
  auto stream = Connect();
  stream->WriteRawByte("Protocol=VSK;Command=Data;RemoteIP=1.2.3.4;Password=;\r");
  TStreamDataWriter writer(*stream);
  writer.SetName("Echo");
  writer.WriteResponse();  // the message alone, after our own header line
  writer.ReadResponse();
  EXPECT_EQ(writer.Response().AsString("Test", "RemoteIP"), "127.0.0.1");
}

TEST_F(DataCommandServerTest, Registration) {
  try {
    server_->RegisterCommand<EchoCommand>("New");
    FAIL() << "registered on an active server";
  } catch (const TpdcDataCommandExceotion& e) {
    EXPECT_EQ(e.Message(), "Server is Active");
  }
  // Never started, so registration is still open and the second attempt can fail only on the name.
  // Names clash regardless of case, and the message quotes the name as passed the second time.
  TpdcDataCommandServer idle;
  idle.RegisterCommand<EchoCommand>("ExecuteSQL");
  try {
    idle.RegisterCommand<EchoCommand>("executesql");
    FAIL() << "registered twice";
  } catch (const TpdcDataCommandExceotion& e) {
    EXPECT_EQ(e.Message(), "Command already exists: executesql");
  }
}

TEST_F(DataCommandServerTest, NewHandleIsUniqueAcrossThreads) {
  TpdcDataCommandListener* listener = server_->DBListener();
  ASSERT_NE(listener, nullptr);
  std::vector<std::vector<std::int64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& list : taken) {
    // Each thread appends only to its own list, so the lists need no lock. The outer vector is
    // never resized while threads run, which keeps the captured references valid.
    threads.emplace_back([&list, listener] {
      for (int i = 0; i < 1000; ++i) {
        list.push_back(listener->NewHandle());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::set<std::int64_t> all;
  for (const auto& list : taken) {
    all.insert(list.begin(), list.end());
  }
  // 4 threads times 1000 handles: a single duplicate would shrink the set below 4000. The smallest
  // being 1 shows that numbering on a fresh server starts there.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 1);
}

TEST(HeaderLineTest, SplittingRules) {
  struct Case {
    const char* line;
    std::vector<std::string> items;
  };
  // Semicolons inside single or double quotes don't split, and the quotes stay in the item. Line
  // breaks split as semicolons do, empty items are dropped, and leading spaces are kept.
  const std::vector<Case> cases = {
      {"Protocol=VSK;Command=Data;Password=;", {"Protocol=VSK", "Command=Data", "Password="}},
      {"a='x;y';b=\"1;2\";;c=3", {"a='x;y'", "b=\"1;2\"", "c=3"}},
      {"\r\n a=1\nb=2", {" a=1", "b=2"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TpdcDataCommandConnection::SplitHeaderLine(c.line), c.items) << c.line;
  }
}

// --- bad input: none of it may stop the server from serving others ---

TEST_F(DataCommandServerTest, OverlongHeaderLineEndsThatConnection) {
  auto stream = Connect();
  auto other = Connect();
  // 70 KiB without a "\r", so the header line never ends. The second connection, opened
  // beforehand, must be unaffected.
  stream->WriteRawByte(std::string(70 * 1024, 'A'));
  // The server closes: the read ends with nothing instead of waiting for the time-out.
  EXPECT_EQ(stream->ReadBytes(1), "");
  EXPECT_FALSE(stream->Connected());
  EXPECT_EQ(Ask(*other, "Command=C\r", 1), "O");
  ExpectConnectionCheckStillWorks();
}

TEST_F(DataCommandServerTest, BadSizeFieldAbandonsTheRequest) {
  // Both fields are exactly ten characters, so they fill the size field and leave nothing to run
  // into the next header line.
  for (const char* field : {"abcdefghij", "0         "}) {
    auto stream = Connect();
    stream->WriteRawByte(std::string("Protocol=VSK;Command=Data;Password=;\r") + field);
    // No reply to the message; the connection still answers the next line.
    EXPECT_EQ(Ask(*stream, "Command=C\r", 1), "O") << field;
  }
  EXPECT_NE(log_.LogText().find("Exception: [stream size = 0]"), std::string::npos);
  ExpectConnectionCheckStillWorks();
}

TEST_F(DataCommandServerTest, PeerClosingMidMessage) {
  // In order: 2000000000 bytes announced and 4 sent, 100 announced and 12 sent, no size field at
  // all, and a size with no body.
  for (const char* tail : {"2000000000xxxx", "100       partial body", "", "12        "}) {
    auto stream = Connect();
    stream->WriteRawByte(std::string("Protocol=VSK;Command=Data;Password=;\r") + tail);
    stream->Disconnect();
  }
  ExpectConnectionCheckStillWorks();
}

TEST_F(DataCommandServerTest, UndecodableBodiesGetErrorReplies) {
  struct Case {
    const char* label;
    std::string body;
  };
  // The second body is 64 MiB plus one UTF-16 unit of spaces. It compresses to very little, so the
  // size after inflating is what must be refused.
  const std::vector<Case> cases = {
      {"not zlib", "definitely not deflate data"},
      {"over 64 MiB", ZCompress(std::string((64u << 20) + 2, ' '))},
  };
  auto stream = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stream->WriteRawByte("Protocol=VSK;Command=Data;Password=;\r" +
                         TStreamDataWriter::FormatSize(static_cast<std::int64_t>(c.body.size())) +
                         c.body + "0         ");
    TStreamDataWriter reader(*stream);
    reader.ReadResponse();
    EXPECT_EQ(reader.Response().Name(), "Error");
    EXPECT_FALSE(reader.Response().SysErrorText().empty());
  }
  EXPECT_EQ(Ask(*stream, "Command=C\r", 1), "O");
}

// A whole binary "Echo" request (header line, body, raw block size and raw block), with the
// raw block's size field announcing `announced` bytes while only `raw` is sent.
std::string EchoRequest(const std::string& raw, std::int64_t announced, int headers = 1) {
  TStreamData message;
  message.SetName("Echo");
  // Gives each header its own name: with headers = 3 they are "Value", "h1" and "h2".
  for (int i = 0; i < headers; ++i)
    message.RegisterHeader("Test", i == 0 ? std::string("Value") : "h" + std::to_string(i), "v");
  const std::string body = ZCompress(message.SaveToBytes());
  return "Protocol=VSK;Command=Data;Password=;\r" +
         TStreamDataWriter::FormatSize(static_cast<std::int64_t>(body.size())) + body +
         TStreamDataWriter::FormatSize(announced) + raw;
}

TEST_F(DataCommandServerTest, MessageThatDoesNotArriveWholeNeverRuns) {
  // The client sends part of a message and then goes quiet (but stays connected): once the
  // read time-out passes the server drops the connection instead of running what it has.
  const std::string whole = EchoRequest("0123456789", 100);
  struct Case {
    const char* label;
    std::string sent;
  };
  // The first case sends 10 of 100 announced bytes. In the second, the header line takes 37
  // characters and the size field 10, so 60 leaves 13 bytes of body. The third keeps 6 of the last
  // field's 10 characters.
  const std::vector<Case> cases = {
      {"raw block cut short", whole},
      {"body cut short", whole.substr(0, 60)},
      {"raw size field cut short", EchoRequest("", 0).substr(0, EchoRequest("", 0).size() - 4)},
  };
  // All requests are sent before any answer is awaited, so the server's time-outs run side by side
  // instead of adding up. Keeping the streams here also holds the connections open, so it is the
  // server that closes them.
  std::vector<std::unique_ptr<TpdcClientSocketStream>> streams;
  for (const auto& c : cases) {
    streams.push_back(Connect());
    streams.back()->WriteRawByte(c.sent);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    // No reply at all: the read ends because the server closed, not with an "OK".
    EXPECT_EQ(streams[i]->ReadBytes(1), "");
    EXPECT_FALSE(streams[i]->Connected());
  }
  EXPECT_NE(log_.LogText().find("Message cut short"), std::string::npos);
  ExpectConnectionCheckStillWorks();
}

TEST_F(DataCommandServerTest, OversizedRequestsGetAClearRefusal) {
  struct Case {
    const char* label;
    std::string sent;
    bool connection_stays;
  };
  // Only the last case sends all the bytes it announces, so only there can the next header line be
  // found and the connection stay open. The other two must be closed after the error reply.
  const std::vector<Case> cases = {
      // Read as 64-bit: not 0, and not a header line after it.
      {"body size beyond 32 bits", "Protocol=VSK;Command=Data;Password=;\r3000000000", false},
      {"raw block beyond its bound", EchoRequest("", 9000000000), false},
      {"too many headers", EchoRequest("raw", 3, 100001), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto stream = Connect();
    stream->WriteRawByte(c.sent);
    TStreamDataWriter reader(*stream);
    reader.ReadResponse();
    EXPECT_EQ(reader.Response().Name(), "Error");
    EXPECT_NE(reader.Response().SysErrorText().find("limit"), std::string::npos)
        << reader.Response().SysErrorText();
    if (c.connection_stays) {
      EXPECT_EQ(Ask(*stream, "Command=C\r", 1), "O");
    } else {
      EXPECT_EQ(stream->ReadBytes(1), "");
    }
  }
  ExpectConnectionCheckStillWorks();
}

TEST_F(DataCommandServerTest, JsonRequestOverTheHeaderBoundIsRefusedInJson) {
  std::string json = "{\"Items\":[";
  // Builds 100001 empty objects, with a comma before each but the first.
  for (int i = 0; i < 100001; ++i)
    json += i == 0 ? "{}" : ",{}";
  json += "]}";
  auto stream = Connect();
  stream->WriteRawByte("Protocol=JSON;Command=Data;Password=;\r" +
                       TStreamDataWriter::FormatSize(static_cast<std::int64_t>(json.size())) +
                       json);
  TStreamDataWriter reader(*stream, dpJSON);
  reader.ReadResponse();
  EXPECT_NE(reader.Response().SysErrorText().find("Too many headers"), std::string::npos)
      << reader.Response().SysErrorText();
  EXPECT_EQ(Ask(*stream, "Command=C\r", 1), "O");
}

TEST_F(DataCommandServerTest, UnknownCommandIsRefusedWithoutItsBlock) {
  TStreamData message;
  message.SetName("NoSuchCommand");
  message.RegisterHeader("Test", "Value", "v");
  const std::string body = ZCompress(message.SaveToBytes());
  auto stream = Connect();
  // The whole 1 MiB block is sent although the command is refused. It must still be consumed, or
  // its "b" bytes would be taken for the next header line and the final check would fail.
  stream->WriteRawByte("Protocol=VSK;Command=Data;Password=;\r" +
                       TStreamDataWriter::FormatSize(static_cast<std::int64_t>(body.size())) +
                       body + TStreamDataWriter::FormatSize(1 << 20) + std::string(1 << 20, 'b'));
  TStreamDataWriter reader(*stream);
  reader.ReadResponse();
  EXPECT_EQ(reader.Response().SysErrorText(), "Invalid Command :)");
  EXPECT_EQ(Ask(*stream, "Command=C\r", 1), "O");
}

TEST_F(DataCommandServerTest, BrokenVskTextLoadsWhatItCan) {
  auto stream = Connect();
  // Unbalanced braces and an unknown statement: the name still gets through.
  std::string text = "TStreamData {\n  Name = 'Echo';\n  Bogus;\n  Objects = {\n";
  // The binary protocol carries its text as compressed UTF-16LE, hence the conversion before
  // compressing.
  std::string body = ZCompress(Utf8ToUtf16Le(text));
  stream->WriteRawByte("Protocol=VSK;Command=Data;Password=;\r" +
                       TStreamDataWriter::FormatSize(static_cast<std::int64_t>(body.size())) +
                       body + "0         ");
  TStreamDataWriter reader(*stream);
  reader.ReadResponse();
  // An OK reply means "Echo" was found and run, although the text breaks off inside "Objects".
  EXPECT_TRUE(reader.Response().IsOK()) << reader.Response().SysErrorText();
}

}  // namespace
}  // namespace qm
