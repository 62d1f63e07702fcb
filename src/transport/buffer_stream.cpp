/*
 * Moves bytes between callers and a device and builds line, text and command reading on top. Reads
 * in TmnBufferStream go through Read, which flushes, then asks the proxy chain or the read buffer,
 * which is refilled by DeviceRead and DoRead; writes take the proxy or go on to DoWrite. FState is
 * shared by all of it: closed sides and the ends of fragments and transmissions are flags there,
 * and CanRead and CanWrite tell loops when to stop. Buffer sizes have to be chosen before the
 * first use.
 */
#include "transport/buffer_stream.h"

#include <algorithm>
#include <cstring>

#include "support/exception.h"
#include "support/utf16.h"

namespace qm {

namespace {

// Size of the stack buffer in the copy loops, and roughly how far ReadUntilCallback lets its piece
// grow.
constexpr std::int64_t kChunkSize = 1024;

// Needs a size of at least 1, since it reads match[size - 1]; the searching methods refuse an
// empty match before they get here.
bool EndsWith(const std::string& data, const char* match, std::size_t size) {
  // The last byte first: it rules out almost every position without a call.
  return data.size() >= size && data.back() == match[size - 1] &&
         std::memcmp(data.data() + data.size() - size, match, size - 1) == 0;
}

}  // namespace

// ---- TmnCustomStream ----

bool TmnCustomStream::CanRead() const {
  // True when the intersection with the stopping flags is empty. An ended fragment stops loops
  // that ask here, yet a direct TmnBufferStream::Read clears that mark and goes on.
  return (FState * TmnStreamClose{cloRead, cloFragment, cloTransmission}).Empty();
}

bool TmnCustomStream::CanWrite() const {
  return (FState * TmnStreamClose{cloWrite, cloFragment, cloTransmission}).Empty();
}

// A negative Count reads until the stream ends. The result counts bytes read from this stream,
// RealCount those the target accepted. A Count of 2500 asks for 1024, 1024 and 452 bytes.
std::int64_t TmnCustomStream::ReadStream(TStream& Stream, std::int64_t Count,
                                         std::int64_t& RealCount) {
  RealCount = 0;
  if (Count == 0 || !Connected())
    return 0;
  char chunk[kChunkSize];
  std::int64_t total = 0;
  while (true) {
    const std::int64_t want = Count < 0 ? kChunkSize : std::min(kChunkSize, Count - total);
    std::int64_t n = Read(chunk, want);
    if (n < 0)
      n = 0;
    if (n > 0) {
      total += n;
      RealCount += std::max<std::int64_t>(0, Stream.Write(chunk, n));
    }
    // A passive stream ends at the first empty read; any other keeps trying while it is connected.
    if (!(n > 0 || !FPassive))
      break;
    // Data that came with the last read earns one more pass after a disconnect, so bytes still
    // buffered are not lost.
    if (!(Connected() || n > 0))
      break;
    if (!CanRead())
      break;
    if (Count >= 0 && total >= Count)
      break;
  }
  return total;
}

std::int64_t TmnCustomStream::CopyToStream(TStream& Stream, std::int64_t Count) {
  std::int64_t real = 0;
  return ReadStream(Stream, Count, real);
}

// The result counts bytes taken from the source and RealCount those Write accepted, so the
// difference tells the caller how much did not get out. A negative Count copies until the source
// is empty.
std::int64_t TmnCustomStream::WriteStream(TStream& Stream, std::int64_t Count,
                                          std::int64_t& RealCount) {
  RealCount = 0;
  char chunk[kChunkSize];
  std::int64_t total = 0;
  while (Count < 0 || total < Count) {
    const std::int64_t want = Count < 0 ? kChunkSize : std::min(kChunkSize, Count - total);
    const std::int64_t n = Stream.Read(chunk, want);
    if (n <= 0)
      break;
    total += n;
    const std::int64_t written = std::max<std::int64_t>(0, Write(chunk, n));
    RealCount += written;
    // A short write alone does not end the copy; it has to come with a lost connection.
    if (written < n && !Connected())
      break;
  }
  return total;
}

std::int64_t TmnCustomStream::CopyFromStream(TStream& Stream, std::int64_t Count) {
  std::int64_t real = 0;
  return WriteStream(Stream, Count, real);
}

std::string TmnCustomStream::ReadBytes(std::int64_t Count) {
  TMemoryStream memory;
  std::int64_t real = 0;
  // Zero means everything here, while TmnBufferStream::ReadBytes returns nothing for it.
  if (Count == 0)
    Count = -1;
  if (Count < 0 && !Connected())
    return {};
  ReadStream(memory, Count, real);
  return memory.DataString();
}

// The bytes are handed over as they came, without checking that they are UTF-8. False means that
// nothing was read.
bool TmnCustomStream::ReadUTF8String(std::string& Text, std::int64_t Count) {
  Text.clear();
  if (Count == 0 || !Connected())
    return false;
  TMemoryStream memory;
  std::int64_t real = 0;
  ReadStream(memory, Count, real);
  Text = memory.DataString();
  return !Text.empty();
}

std::int64_t TmnCustomStream::WriteString(const std::string& Text) {
  // Text goes out as UTF-16 unless UTF-8 is asked for.
  return WriteString(Text, false);
}

std::int64_t TmnCustomStream::WriteString(const std::string& Text, bool UTF8) {
  if (Text.empty())
    return 0;
  if (UTF8)
    return WriteUTF8String(Text);
  // The result of the write counts encoded bytes, not characters: "ab" makes 4 bytes here and 2 as
  // UTF-8.
  const std::string bytes = Utf8ToUtf16Le(Text);
  return Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

std::int64_t TmnCustomStream::WriteUTF8String(const std::string& Text) {
  return WriteBytes(Text);
}

std::int64_t TmnCustomStream::WriteBytes(const std::string& Bytes) {
  if (Bytes.empty())
    return 0;
  return Write(Bytes.data(), static_cast<std::int64_t>(Bytes.size()));
}

// ---- TmnStreamControl ----

TmnStreamControl::~TmnStreamControl() {
  // Detaches only if the stream still points back here, so a control that has since taken its
  // place stays attached.
  if (FStream != nullptr && FStream->Control() == this)
    FStream->SetControl(nullptr);
}

// ---- TmnBufferStream ----

TmnBufferStream::TmnBufferStream(std::string EndOfLine) : FEndOfLine(std::move(EndOfLine)) {}

TmnBufferStream::~TmnBufferStream() {
  // Derived devices are gone by now: only the chain's and the base's close hooks run here.
  Close({cloRead, cloWrite});
  // Leaves the control without a pointer to the stream that is going away.
  SetControl(nullptr);
}

// Keeps both pointers in step, so that a stream has at most one control and a control at most one
// stream. The old control is released before the new one is linked.
void TmnBufferStream::SetControl(TmnStreamControl* Control) {
  if (Control == FControl)
    return;
  if (FControl != nullptr)
    FControl->FStream = nullptr;
  FControl = Control;
  if (FControl != nullptr) {
    // A control taken over from another stream must vanish there too, or that stream would go on
    // reporting its reads and writes to it.
    if (FControl->FStream != nullptr)
      FControl->FStream->FControl = nullptr;
    FControl->FStream = this;
  }
}

void TmnBufferStream::SetReadBufferSize(std::int64_t Value) {
  if (Value == FReadBufferSize)
    return;
  // The first buffered read allocates the buffer at the current size. A larger size set afterwards
  // would let DeviceRead write past its end. A size of 0 allocates nothing and turns buffering
  // off.
  if (!FReadBuffer.empty())
    throw EmnStreamException("Change ReadBufferSize before using stream");
  FReadBufferSize = std::max<std::int64_t>(0, Value);
}

void TmnBufferStream::SetWriteBufferSize(std::int64_t Value) {
  if (Value == FWriteBufferSize)
    return;
  // Set by the first write that reaches WriteThroughBuffer and not cleared by Reopen.
  if (FWritten)
    throw EmnStreamException("change Write BufferSize before using stream");
  FWriteBufferSize = std::max<std::int64_t>(0, Value);
}

std::int64_t TmnBufferStream::Read(void* Buffer, std::int64_t Count) {
  // A new read starts on the next fragment, so the end marks of the previous one are dropped
  // first.
  FState.Exclude(cloFragment).Exclude(cloTransmission);
  // Output held back must leave before waiting for input: a peer that has not received the request
  // would not answer it.
  Flush();
  std::int64_t result = 0;
  if (FProxy) {
    std::int64_t real = 0;
    FProxy->Read(Buffer, Count, result, real);
  } else {
    result = ReadThroughBuffer(Buffer, Count);
  }
  // An empty read closes the reading side only when the connection is gone; after a mere time-out
  // the caller may read again.
  if (result <= 0 && !Connected())
    Close({cloRead});
  return std::max<std::int64_t>(0, result);
}

// Passes the result on as it is, negative ones included, which is why WriteStream clamps it while
// Read clamps its own.
std::int64_t TmnBufferStream::Write(const void* Buffer, std::int64_t Count) {
  if (FProxy) {
    std::int64_t result = 0;
    std::int64_t real = 0;
    FProxy->Write(Buffer, Count, result, real);
    return result;
  }
  return WriteThroughBuffer(Buffer, Count);
}

void TmnBufferStream::Flush() {
  if (FProxy)
    FProxy->Flush();
  else
    DoFlush();
}

// A side whose flag is already set is skipped, so repeated calls, the destructor's among them, do
// not run its hook again. The flag follows the hook: if the hook throws, the side still counts as
// open.
void TmnBufferStream::Close(TmnStreamClose What) {
  if (What.Contains(cloRead) && !FState.Contains(cloRead)) {
    if (FProxy)
      FProxy->CloseRead();
    else
      DoCloseRead();
    FState.Include(cloRead);
  }
  if (What.Contains(cloWrite) && !FState.Contains(cloWrite)) {
    if (FProxy)
      FProxy->CloseWrite();
    else
      DoCloseWrite();
    FState.Include(cloWrite);
  }
}

void TmnBufferStream::ReadError() {
  Close({cloRead});
}

void TmnBufferStream::DoReadLimit() {
  // Ends reading after an overlong line, so loops that ask CanRead do not take its remainder for
  // further lines. The writing side stays open for a reply.
  Close({cloRead});
}

// Drops the unread bytes along with the flags, since they belong to the earlier connection. The
// buffer stays allocated, so its size remains fixed.
void TmnBufferStream::Reopen() {
  FState = {};
  FReadPos = FReadStop = 0;
}

void TmnBufferStream::EndFragment() {
  FState.Include(cloFragment);
}

void TmnBufferStream::EndTransmission() {
  // Both marks are set before the hook runs, so the hook already finds CanRead and CanWrite false.
  FState.Include(cloFragment).Include(cloTransmission);
  DoCloseTransmission();
}

std::int64_t TmnBufferStream::DeviceRead(void* Buffer, std::int64_t Count) {
  // The control hears the number of bytes asked for, before the read, not the number that arrived.
  // With buffering on that is the whole buffer size.
  if (FControl != nullptr)
    FControl->Reading(Count);
  return DoRead(Buffer, Count);
}

// Keeps refilling until Count bytes are copied or the device gives up, and returns what it has by
// then. With a 1024-byte buffer and a Count of 1500, full device reads give 1024 bytes, then 476,
// and leave 548 for the next call.
std::int64_t TmnBufferStream::ReadThroughBuffer(void* Buffer, std::int64_t Count) {
  if (Count <= 0)
    return 0;
  // Without a buffer a single device read decides, and it may return fewer bytes than asked.
  if (FReadBufferSize == 0)
    return DeviceRead(Buffer, Count);
  if (FReadBuffer.empty()) {
    FReadBuffer.resize(static_cast<std::size_t>(FReadBufferSize));
    FReadPos = FReadStop = 0;
  }
  char* out = static_cast<char*>(Buffer);
  std::int64_t copied = 0;
  int failed_tries = 0;
  while (copied < Count) {
    // Refilled only once it is used up, because DeviceRead writes from the start of the buffer and
    // would overwrite unread bytes.
    if (FReadPos == FReadStop) {
      const std::int64_t n = DeviceRead(FReadBuffer.data(), FReadBufferSize);
      if (n <= 0) {
        if (!Connected())
          break;
        // A device that went quiet for one read time-out ends the read after TimeoutTries.
        if (++failed_tries >= FTimeoutTries)
          break;
        continue;
      }
      FReadPos = 0;
      FReadStop = static_cast<std::size_t>(n);
    }
    const std::size_t take =
        std::min<std::size_t>(FReadStop - FReadPos, static_cast<std::size_t>(Count - copied));
    std::memcpy(out + copied, FReadBuffer.data() + FReadPos, take);
    FReadPos += take;
    copied += static_cast<std::int64_t>(take);
  }
  return copied;
}

// Gathers nothing itself: the bytes go straight to DoWrite, after the control has been told the
// size.
std::int64_t TmnBufferStream::WriteThroughBuffer(const void* Buffer, std::int64_t Count) {
  FWritten = true;
  if (FControl != nullptr)
    FControl->Writing(Count);
  return DoWrite(Buffer, Count);
}

bool TmnBufferStream::ReadBufferUntil(const void* Match, std::size_t MatchSize, bool ExcludeMatch,
                                      std::string& Buffer, bool& Matched, std::size_t Limit) {
  if (Match == nullptr || MatchSize == 0)
    throw EmnStreamException("Match is empty!");
  const char* match = static_cast<const char*>(Match);
  // Taken before the loop, since reading may close the side or set an end mark and CanRead would
  // then deny data that did arrive.
  const bool could_read = CanRead();
  Matched = false;
  Buffer.clear();
  // Comparing the tail after every byte finds the earliest occurrence, overlapping ones
  // included, and reads no byte past it. Reads go through the read buffer, so a byte at a time
  // costs one device read per buffer, not per byte.
  while (!Matched) {
    // Limit includes the match. With a limit of 4, "ab" plus a two-byte line end still succeeds,
    // because the match is tested before this line is reached again; "abcd" fails, and its bytes
    // stay in Buffer.
    if (Buffer.size() >= Limit) {
      DoReadLimit();
      return false;
    }
    char byte = 0;
    // This call does the flushing, refilling and closing; the inner loop below relies on it to
    // have filled the buffer.
    if (Read(&byte, 1) != 1)
      break;
    Buffer.push_back(byte);
    if (EndsWith(Buffer, match, MatchSize)) {
      Matched = true;
      break;
    }
    // What the read buffer already holds is taken in place: a Read() per byte would only
    // repeat the checks the one above made.
    if (!FProxy) {
      // Not done with a proxy, because the buffer then holds bytes the proxy has not yet
      // processed.
      while (FReadPos < FReadStop && Buffer.size() < Limit) {
        Buffer.push_back(FReadBuffer[FReadPos++]);
        if (EndsWith(Buffer, match, MatchSize)) {
          Matched = true;
          break;
        }
      }
    }
    if (!Matched && !CanRead())
      break;
  }
  if (Matched && ExcludeMatch)
    Buffer.resize(Buffer.size() - MatchSize);
  // Bytes without a match also count as success, so a last line without its line end is delivered;
  // Matched tells the two apart.
  return could_read && (Matched || !Buffer.empty());
}

bool TmnBufferStream::ReadUntil(const std::string& Match, bool ExcludeMatch, std::string& Text,
                                bool& Matched, std::size_t Limit) {
  if (Match.empty())
    throw EmnStreamException("Match is empty!");
  return ReadBufferUntil(Match.data(), Match.size(), ExcludeMatch, Text, Matched, Limit);
}

// Searches like ReadBufferUntil but without a limit, passing the data on in pieces instead of
// collecting it.
bool TmnBufferStream::ReadUntilCallback(const void* Match, std::size_t MatchSize, bool ExcludeMatch,
                                        const TReadUntilCallback& Callback, bool& Matched) {
  if (Match == nullptr || MatchSize == 0)
    throw EmnStreamException("Match is empty!");
  const char* match = static_cast<const char*>(Match);
  const bool could_read = CanRead();
  Matched = false;
  bool any = false;
  std::string piece;
  while (!Matched) {
    char byte = 0;
    if (Read(&byte, 1) != 1)
      break;
    any = true;
    piece.push_back(byte);
    if (EndsWith(piece, match, MatchSize)) {
      Matched = true;
    } else {
      // Hand over all but the bytes that may still begin a match, so memory stays bounded and
      // a match across two pieces is still found.
      if (piece.size() >= static_cast<std::size_t>(kChunkSize) + MatchSize - 1) {
        // For a two-byte match the piece is cut at 1025 bytes: 1024 are handed over and 1 stays,
        // as it may be the first half of the match.
        const std::size_t keep = MatchSize - 1;
        Callback(piece.substr(0, piece.size() - keep));
        piece.erase(0, piece.size() - keep);
      }
      if (!CanRead())
        break;
    }
  }
  // The whole match is still in the piece, since at most its first MatchSize - 1 bytes could have
  // arrived before the last cut and those were kept.
  if (Matched && ExcludeMatch)
    piece.resize(piece.size() - MatchSize);
  // Nothing is handed over for an empty rest, so data made of just an excluded match causes no
  // call.
  if (!piece.empty())
    Callback(piece);
  return could_read && (Matched || any);
}

bool TmnBufferStream::ReadLineBytes(const std::string& EndOfLine, bool ExcludeEOL,
                                    std::string& Bytes, std::size_t Limit) {
  bool matched = false;
  // Whether the line end was found is dropped here, so callers cannot tell a complete line from a
  // last one cut short.
  return ReadBufferUntil(EndOfLine.data(), EndOfLine.size(), ExcludeEOL, Bytes, matched, Limit);
}

bool TmnBufferStream::ReadLine(std::string& Text, bool ExcludeEOL, std::size_t Limit) {
  std::string bytes;
  // The search compares bytes, so the line end has to be in the encoding of the data: a line feed
  // is 0A 00 here.
  const bool result = ReadLineBytes(Utf8ToUtf16Le(FEndOfLine), ExcludeEOL, bytes, Limit);
  Text = Utf16LeToUtf8(bytes);
  return result;
}

std::string TmnBufferStream::ReadLine(bool ExcludeEOL, std::size_t Limit) {
  std::string text;
  ReadLine(text, ExcludeEOL, Limit);
  return text;
}

bool TmnBufferStream::ReadUTF8Line(std::string& Text, bool ExcludeEOL, std::size_t Limit) {
  return ReadLineBytes(FEndOfLine, ExcludeEOL, Text, Limit);
}

// Each byte is one Latin-1 character, so E9 becomes the two UTF-8 bytes of é. ReadLineRawByte
// finds the same line end but leaves the bytes alone.
bool TmnBufferStream::ReadAnsiLine(std::string& Text, bool ExcludeEOL, std::size_t Limit) {
  std::string bytes;
  const bool result = ReadLineBytes(Utf8ToLatin1(FEndOfLine), ExcludeEOL, bytes, Limit);
  Text = Latin1ToUtf8(bytes);
  return result;
}

bool TmnBufferStream::ReadLineRawByte(std::string& Bytes, bool ExcludeEOL, std::size_t Limit) {
  return ReadLineBytes(Utf8ToLatin1(FEndOfLine), ExcludeEOL, Bytes, Limit);
}

std::string TmnBufferStream::ReadBytes(std::int64_t Count) {
  if (Count <= 0)
    return {};
  std::string bytes(static_cast<std::size_t>(Count), '\0');
  const std::int64_t n = Read(bytes.data(), Count);
  // Cut to what arrived, so a short read shows in the length.
  bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, n)));
  return bytes;
}

std::string TmnBufferStream::ReadAnsiString(std::int64_t Count) {
  if (Count <= 0)
    return {};
  std::string bytes(static_cast<std::size_t>(Count), '\0');
  Read(bytes.data(), Count);
  return Latin1ToUtf8(bytes);
}

void TmnBufferStream::ReadStrings(std::vector<std::string>& List) {
  std::string line;
  // Lines are added behind what List already holds. The loop ends with the connection, an end mark
  // or a failed read.
  while (Connected() && CanRead() && ReadLine(line))
    List.push_back(line);
}

void TmnBufferStream::ReadUTF8Strings(std::vector<std::string>& List) {
  std::string line;
  while (Connected() && CanRead() && ReadUTF8Line(line))
    List.push_back(line);
}

// Splits a UTF-16 line at its first space only: "GET a b" gives "GET" and "a b". Both outputs are
// cleared even when no line could be read.
bool TmnBufferStream::ReadCommand(std::string& Command, std::string& Params) {
  std::string line;
  const bool result = ReadLine(line);
  Command.clear();
  Params.clear();
  if (!result)
    return false;
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) {
    Command = line;
  } else {
    Command = line.substr(0, space);
    Params = line.substr(space + 1);
  }
  return true;
}

std::int64_t TmnBufferStream::WriteLine(const std::string& Text) {
  // Text and line end are joined first so that they go out in a single Write.
  return WriteBytes(Utf8ToUtf16Le(Text) + Utf8ToUtf16Le(FEndOfLine));
}

std::int64_t TmnBufferStream::WriteLine() {
  return WriteBytes(Utf8ToUtf16Le(FEndOfLine));
}

std::int64_t TmnBufferStream::WriteUTF8Line(const std::string& Text) {
  return WriteBytes(Text + FEndOfLine);
}

std::int64_t TmnBufferStream::WriteLineAnsiString(const std::string& Text) {
  return WriteBytes(Utf8ToLatin1(Text) + Utf8ToLatin1(FEndOfLine));
}

std::int64_t TmnBufferStream::WriteLineRawByte(const std::string& Bytes) {
  return WriteBytes(Bytes + Utf8ToLatin1(FEndOfLine));
}

std::int64_t TmnBufferStream::WriteAnsiString(const std::string& Text) {
  return WriteBytes(Utf8ToLatin1(Text));
}

std::int64_t TmnBufferStream::WriteRawByte(const std::string& Bytes) {
  return WriteBytes(Bytes);
}

void TmnBufferStream::WriteStrings(const std::vector<std::string>& List) {
  for (std::size_t i = 0; i < List.size(); ++i) {
    // An empty last entry is left out, so "a", "" writes one line, while an empty entry in the
    // middle still writes an empty line.
    if (i + 1 == List.size() && List[i].empty())
      break;
    WriteLine(List[i]);
  }
}

void TmnBufferStream::WriteUTF8Strings(const std::vector<std::string>& List) {
  for (std::size_t i = 0; i < List.size(); ++i) {
    if (i + 1 == List.size() && List[i].empty())
      break;
    WriteUTF8Line(List[i]);
  }
}

std::int64_t TmnBufferStream::WriteCommand(const std::string& Command, const std::string& Params) {
  // ReadCommand takes this apart again as long as Command contains no space. Without Params no
  // trailing space is sent.
  return WriteLine(Params.empty() ? Command : Command + " " + Params);
}

// ---- TmnConnectionStream ----

bool TmnConnectionStream::WaitToRead() {
  // A disconnected stream answers false at once instead of waiting. Time-outs and errors both
  // count as false.
  return Connected() && WaitToRead(FReadTimeout) == TmnConnectionError::cerSuccess;
}

bool TmnConnectionStream::WaitToWrite() {
  return WaitToWrite(FWriteTimeout) == TmnConnectionError::cerSuccess;
}

// Reports that nothing can be peeked and leaves the buffer untouched.
bool TmnConnectionStream::Peek(void* /*Buffer*/, std::int64_t& Count) {
  Count = 0;
  return false;
}

std::int64_t TmnConnectionStream::Seek(std::int64_t /*Offset*/, TSeekOrigin Origin) {
  // Answers 0 whatever the offset, so asking for the current position does not fail; any other
  // origin raises.
  if (Origin == TSeekOrigin::soCurrent)
    return 0;
  throw EmnStreamException("not supported and we dont want to support it");
}

// Without an open window every call gets its own full time-out. Inside one, the first call fixes
// the deadline and later calls share it, whatever TimeoutMs they pass: with 5000 ms, a second
// write 3000 ms later has 2000 ms left. The steady clock keeps changes of the system time from
// moving it.
std::chrono::steady_clock::time_point TmnConnectionStream::WriteDeadline(int TimeoutMs) {
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + std::chrono::milliseconds(TimeoutMs);
  if (!FWindowOpen) {
    return deadline;
  }
  if (!FWindowStarted) {
    FWindowStarted = true;
    FWindowDeadline = deadline;
  }
  return FWindowDeadline;
}

}  // namespace qm
