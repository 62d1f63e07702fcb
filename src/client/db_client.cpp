/*
 * Talks to the server over one buffered stream, plain or TLS, and turns its replies into results
 * or exceptions. Open makes the connection; Connect then starts a database session and stores the
 * handle and server identity that SessionHeaders adds to later session requests. Named requests go
 * through Call, which sends headers and an optional raw block, waits for the reply and maps
 * failures to exceptions. Check and QueryServerID instead send a bare header line and read a short
 * answer of fixed length. Since requests share the stream, each reply must be read before the next
 * request goes out.
 */
#include "client/db_client.h"

#include "protocol/result_block.h"
#include "support/buffer.h"
#include "support/text_utils.h"
#include "support/utf16.h"
#include "transport/tls.h"

namespace qm {

namespace {

// The identity of a server run is the 15-digit start time.
constexpr std::int64_t kServerIDLength = 15;

}  // namespace

TqmDBClient::TqmDBClient(std::string Host, std::string Port, int TimeoutMs)
    : FHost(std::move(Host)), FPort(std::move(Port)), FTimeoutMs(TimeoutMs) {}

TqmDBClient::~TqmDBClient() {
  Close();
}

// The password goes unescaped into header lines such as "Command=C;Password=abc", where ';'
// separates items and "\r" ends the line, so these characters are refused here.
void TqmDBClient::SetServerPassword(const std::string& Value) {
  if (Value.find_first_of(";'\"\r\n") != std::string::npos)
    throw Exception("The server password cannot contain ';', quotes or line breaks");
  FServerPassword = Value;
}

// Starts afresh even when already open. FStream is set after the connection succeeds, so a failed
// attempt leaves the client closed.
void TqmDBClient::Open() {
  Close();
  auto stream = std::make_unique<TpdcClientSocketStream>(FHost, FPort);
  stream->SetBindAddress(FLocalAddress);
  stream->SetReadTimeout(FTimeoutMs);
  stream->SetWriteTimeout(FTimeoutMs);
  // TLS setup sits inside the try as well, so an Exception raised there also reaches the caller as
  // a connection error.
  try {
    if (FTLS.Enabled) {
      std::shared_ptr<TContext> context = TContext::CreateClient();
      // Insecure takes precedence: CAFile is then ignored and the server's certificate is not
      // verified.
      if (FTLS.Insecure) {
        context->SetVerifyNone();
      } else {
        if (FTLS.CAFile.empty())
          context->SetVerifySystem();
        else
          context->SetVerifyFile(FTLS.CAFile);
        context->SetVerifyPeer();
      }
      stream->SetContext(std::move(context));
      stream->SetOptions(stream->Options() + TmnsoOptions{soSSL});
    }
    stream->Connect();
  } catch (const Exception& e) {
    throw EqmConnectionError("Cannot connect to " + FHost + ":" + FPort + ": " + e.Message());
  }
  // Covers a Connect that returns without throwing but leaves no connection.
  if (!stream->Connected()) {
    throw EqmConnectionError("Cannot connect to " + FHost + ":" + FPort);
  }
  // Has to come before the password check, because Check works through FStream.
  FStream = std::move(stream);
  // A refused password shows at once, not as a missing reply to the first request.
  if (!FServerPassword.empty() && !Check()) {
    Close();
    throw EqmServerError("Invalid Headers (the server refused the password)");
  }
}

// Drops the socket without sending a Disconnect request, and forgets the session, since its handle
// and identity belong to the connection being closed. Calling it again is harmless.
void TqmDBClient::Close() {
  if (FStream) {
    try {
      FStream->Disconnect();
    } catch (...) {
      // Closing a broken socket has nothing left to report.
    }
    FStream.reset();
  }
  FHandle = 0;
  FServerID.clear();
}

bool TqmDBClient::Connected() const {
  return FStream && FStream->Connected();
}

// Requests fetch the stream here, so a call before Open or after a lost connection throws instead
// of using a null pointer.
TmnBufferStream& TqmDBClient::Stream() {
  if (!Connected()) {
    throw EqmConnectionError("Not connected to " + FHost + ":" + FPort);
  }
  return *FStream;
}

void TqmDBClient::SendQuery(char Letter) {
  std::string line = std::string("Command=") + Letter;
  if (!FServerPassword.empty())
    line += ";Password=" + FServerPassword;
  Stream().WriteRawByte(line + "\r");
}

// Reads one byte and accepts just "O"; another letter or an empty answer counts as a refusal.
bool TqmDBClient::Check() {
  SendQuery('C');
  return Stream().ReadBytes(1) == "O";
}

// Asks the server afresh and leaves FServerID alone, which Connect fills in. An answer shorter
// than 15 characters is an error, not a partial identity.
std::string TqmDBClient::QueryServerID() {
  TmnBufferStream& stream = Stream();
  SendQuery('V');
  std::string id = stream.ReadBytes(kServerIDLength);
  if (static_cast<std::int64_t>(id.size()) != kServerIDLength) {
    throw EqmConnectionError("No server identity from " + FHost + ":" + FPort);
  }
  return id;
}

// Sends one request and blocks until its reply is read; the caller owns the returned reply.
// Connection trouble raises EqmConnectionError, while a refusal or an error reported by the server
// raises EqmServerError.
std::unique_ptr<TStreamData> TqmDBClient::Call(const std::string& Name,
                                               const std::vector<TqmRequestHeader>& Headers,
                                               std::string_view Buffer) {
  TStreamDataWriter writer(Stream());
  writer.SetPassword(FServerPassword);
  writer.SetName(Name);
  for (const TqmRequestHeader& header : Headers) {
    writer.RegisterHeader(header.Guid, header.Name, header.Value);
  }
  if (!Buffer.empty()) {
    writer.Buffer().WriteBytes(Buffer);
  }
  // The decompression handler comes first, so that a reply with a damaged body is not reported as
  // a missing one. A plain-text refusal lands where the reader expects the size field, so the
  // general handler compares its first ten characters, "Invalid He" or "Server bus".
  try {
    writer.WriteData();
  } catch (const EZDecompressionError& e) {
    throw EqmConnectionError("Unreadable reply to " + Name + ": " + e.Message());
  } catch (const Exception& e) {
    // A server that refuses the header line (its password) answers with this short text.
    if (writer.LastSizeField().starts_with("Invalid He")) {
      throw EqmServerError(
          "Invalid Headers (the server refused the header line: wrong or "
          "missing server password?)");
    }
    // A server that already serves MaxConnections clients, or has no descriptor left for
    // another, says so and closes.
    if (writer.LastSizeField().starts_with("Server bus")) {
      throw EqmServerError(
          "Server busy: the server turned the connection away (too many connections, or out "
          "of descriptors)");
    }
    // The reader reports a missing reply as an empty size field.
    throw EqmConnectionError("No reply to " + Name + " from " + FHost + ":" + FPort + " (" +
                             e.Message() + ")");
  }

  std::unique_ptr<TStreamData> reply = writer.TakeResponse();

  // An error may show as a reply named "Error", in any letter case, or as error text in a reply of
  // another name, so both are tested.
  const std::string error = reply->SysErrorText();
  if (SameText(reply->Name(), "Error") || !error.empty()) {
    throw EqmServerError(error.empty() ? std::string("Error") : error);
  }
  return reply;
}

std::vector<TqmRequestHeader> TqmDBClient::SessionHeaders() const {
  return {{"Database", "ServerID", FServerID},
          {"Database", "Handle", static_cast<std::int32_t>(FHandle)}};
}

// Starts a database session on a connection that Open has already made. The handle is overwritten,
// so end an earlier session with Disconnect first.
void TqmDBClient::Connect(const TqmSessionParams& Params) {
  std::unique_ptr<TStreamData> reply = Call("Connect", {{"Database", "Driver", Params.Driver},
                                                        {"Database", "Resource", Params.Resource},
                                                        {"Database", "Port", Params.Port},
                                                        {"Database", "UserName", Params.UserName},
                                                        {"Database", "Password", Params.Password},
                                                        {"Database", "AppName", Params.AppName}});
  FHandle = reply->AsCardinal("Database", "Handle");
  FServerID = reply->AsString("Database", "ServerID");
  // Zero stands for no session throughout this class, so it cannot be accepted as a handle.
  if (FHandle == 0) {
    throw EqmServerError("Connect answered without a session handle");
  }
}

void TqmDBClient::Disconnect() {
  if (FHandle == 0) {
    return;
  }
  // The headers are built before the handle is cleared because they carry it. Clearing it before
  // the call means that a failed request still ends the session here, and a second Disconnect does
  // nothing. The socket stays open.
  std::vector<TqmRequestHeader> headers = SessionHeaders();
  FHandle = 0;
  Call("Disconnect", headers);
}

// Parameter values travel as text, each in a "Params" header under its own name.
TqmResultSet TqmDBClient::ExecuteSQL(const std::string& SQL,
                                     const std::vector<std::pair<std::string, std::string>>& Params,
                                     std::uint32_t TRHandle) {
  std::vector<TqmRequestHeader> headers = SessionHeaders();
  // The cast keeps the 32 bits but changes the sign of large handles: 4294967295 is sent as -1.
  headers.push_back({"Database", "TRHandle", static_cast<std::int32_t>(TRHandle)});
  headers.push_back({"Database", "SQL", SQL});
  for (const auto& [name, value] : Params) {
    headers.push_back({"Params", name, value});
  }
  std::unique_ptr<TStreamData> reply = Call("ExecuteSQL", headers);
  return DecodeResult(*reply);
}

void TqmDBClient::ExecScript(const std::string& Script, const std::string& ScriptName,
                             std::uint32_t TRHandle) {
  std::vector<TqmRequestHeader> headers = SessionHeaders();
  headers.push_back({"Database", "TRHandle", static_cast<std::int32_t>(TRHandle)});
  headers.push_back({"Database", "ScriptName", ScriptName});
  // The script's UTF-16LE text deflated like a result block; no text sends no block.
  std::vector<std::uint8_t> body;
  if (!Script.empty()) {
    TqmdZCompressor compressor;
    compressor.Write(Utf8ToUtf16Le(Script));
    body = compressor.Finish();
  }
  Call("ExecScript", headers,
       std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// Returns the handle to pass as TRHandle to ExecuteSQL, ExecScript and finally CloseTransaction.
std::uint32_t TqmDBClient::OpenTransaction(const std::string& Params) {
  std::vector<TqmRequestHeader> headers = SessionHeaders();
  headers.push_back({"Database", "Params", Params});
  return Call("OpenTransaction", headers)->AsCardinal("Database", "TRHandle");
}

void TqmDBClient::CloseTransaction(std::uint32_t TRHandle, const std::string& Action) {
  std::vector<TqmRequestHeader> headers = SessionHeaders();
  headers.push_back({"Database", "TRHandle", static_cast<std::int32_t>(TRHandle)});
  headers.push_back({"Database", "TRAction", Action});
  Call("CloseTransaction", headers);
}

// Needs an open connection but no session, as it sends no session headers. The answer is read from
// the reply's raw block.
std::string TqmDBClient::Status() {
  return Call("Status", {})->Buffer().AsString();
}

}  // namespace qm
