/*
 * Frames messages on a buffer stream and reads answers back in the same framing. A message is an
 * optional command line ended by a carriage return, then a ten-character size field and the text;
 * outside JSON a second size field and the raw block follow. WriteMessage with a command is a full
 * round trip, since it goes on to ReadResponse on the same stream, while an empty command just
 * sends. The answer collects in FResponse, which is made on first need and handed over by
 * TakeResponse. Announced sizes are checked against FLimits before the bytes they announce are
 * read.
 */
#include "protocol/stream_data_writer.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "protocol/header_text_zlib.h"
#include "support/buffer.h"
#include "support/date_time.h"
#include "support/exception.h"
#include "support/log.h"
#include "support/number_text.h"
#include "support/text_utils.h"
#include "support/thread_annotations.h"

namespace qm {

// --- TpdcClientSocketStream ---

TpdcClientSocketStream::TpdcClientSocketStream(const std::string& Address, const std::string& Port)
    : TmnClientSocket(Address, Port, {}), FHID(static_cast<std::int64_t>(TickCount64())) {}

// --- TStreamDataWriter ---

TStreamDataWriter::TStreamDataWriter(TmnBufferStream& Stream, TDataProtocol Protocol)
    : FStream(&Stream), FProtocol(Protocol) {}

TStreamDataWriter::TStreamDataWriter(TmnBufferStream& Stream, TDataProtocol Protocol,
                                     TStreamData::TEmpty Empty)
    : TStreamData(Empty), FStream(&Stream), FProtocol(Protocol) {}

// FStream is taken from FOwnedStream, so FOwnedStream must stay declared before it in the class:
// members are initialized in declaration order.
TStreamDataWriter::TStreamDataWriter(std::unique_ptr<TmnBufferStream> Stream,
                                     TDataProtocol Protocol)
    : FOwnedStream(std::move(Stream)), FStream(FOwnedStream.get()), FProtocol(Protocol) {
  if (FStream == nullptr) {
    throw EmnStreamException("Stream = nil");
  }
}

TStreamDataWriter::~TStreamDataWriter() = default;

// Does not return null: without an answer yet, an empty one is made. The move leaves FResponse
// null, so the next read starts with a fresh object.
std::unique_ptr<TStreamData> TStreamDataWriter::TakeResponse() {
  EnsureResponse();
  return std::move(FResponse);
}

TStreamData& TStreamDataWriter::EnsureResponse() {
  if (FResponse == nullptr) {
    FResponse = FProtocol == dpVSK ? std::make_unique<TStreamData>(TStreamData::TEmpty{})
                                   : std::make_unique<TStreamData>();
  }
  return *FResponse;
}

TpdcClientSocketStream* TStreamDataWriter::pdcStream() const {
  return dynamic_cast<TpdcClientSocketStream*>(FStream);
}

// Pads on the right with blanks to the ten characters that ReadSize takes in: 345 becomes "345"
// and seven blanks.
std::string TStreamDataWriter::FormatSize(std::int64_t Size) {
  std::string text = std::to_string(Size);
  if (text.size() < 10) {
    text.append(10 - text.size(), ' ');
  }
  return text;
}

void TStreamDataWriter::WriteAll(const char* Data, std::size_t Count) {
  // A device may take less than asked; a write that takes nothing means the peer is gone, and
  // the reading side will show it.
  while (Count > 0) {
    std::int64_t written = FStream->Write(Data, static_cast<std::int64_t>(Count));
    if (written <= 0) {
      return;
    }
    Data += written;
    Count -= static_cast<std::size_t>(written);
  }
}

void TStreamDataWriter::WriteMessage(const std::string& Command) {
  std::string head;
  if (!Command.empty()) {
    head = std::string("Protocol=") + kDataProtocolNames[FProtocol] + ";Command=" + Command +
           ";Password=" + FPassword + ";\r";
  }
  // JSON text goes out with one size field and no raw block. Invalid UTF-8 in a value is replaced
  // in the dump instead of throwing.
  if (FProtocol == dpJSON) {
    std::string text =
        MakeJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    head += FormatSize(static_cast<std::int64_t>(text.size()));
    head += text;
    WriteAll(head.data(), head.size());
  } else {
    // Kept by its UTF-8 form: a repeated message is not converted to UTF-16LE again.
    std::string text;
    std::string body =
        SaveMessageText(text) ? CompressHeaderUtf8(text) : CompressHeaderText(SaveToBytes());
    std::string_view raw = Buffer().View();
    // A small message goes out in one send; a large block is sent from where it lies rather
    // than copied.
    const bool together = raw.size() <= kCoalesceLimit;
    // The 20 is room for the two ten-character size fields.
    head.reserve(head.size() + 20 + body.size() + (together ? raw.size() : 0));
    head += FormatSize(static_cast<std::int64_t>(body.size()));
    head += body;
    // Written even for an empty block, because ReadResponse demands this second field.
    head += FormatSize(Buffer().Count());
    if (together) {
      head += raw;
      WriteAll(head.data(), head.size());
    } else {
      WriteAll(head.data(), head.size());
      WriteAll(raw.data(), raw.size());
    }
  }
  // Without a command this message is itself an answer, so nothing is read back.
  if (!Command.empty()) {
    ReadResponse();
  }
}

// The stream's monitor is held until the answer has been read, so another thread that takes it
// cannot put its own message in between.
void TStreamDataWriter::WriteData() {
  TLockGuard lock(FStream->Monitor());
  WriteMessage("Data");
}

void TStreamDataWriter::WriteResponse() {
  WriteMessage("");
}

void TStreamDataWriter::WriteError(const std::string& Message) {
  WriteLog(Message);
  SetName("Error");
  RegisterHeader("System", "Error", Message);
  WriteResponse();
}

// Returns 0 when nothing arrives and the field is not required. One to nine bytes throw in either
// case, as a Read shorter than asked is taken for the end of the data.
std::int64_t TStreamDataWriter::ReadSize(bool Required) {
  char field[10];
  std::int64_t got = FStream->Read(field, sizeof(field));
  // The field is kept as it arrived, before the checks below can throw.
  if (got <= 0) {
    FLastSizeField.clear();
  } else {
    FLastSizeField.assign(field, static_cast<std::size_t>(got));
  }
  if (got <= 0 && !Required) {
    return 0;
  }
  if (got < static_cast<std::int64_t>(sizeof(field))) {
    throw EStreamDataTruncated("Message cut short: size field of " +
                               std::to_string(std::max<std::int64_t>(got, 0)) + " bytes");
  }
  // Ten digits may exceed 32 bits: read as 64-bit and let the bounds judge.
  return StrToInt64Def(Trim(std::string_view(field, sizeof(field))), 0);
}

// The smaller of MaxHeaderText and a bound that grows with the compressed size: with an allowance
// of 1000 and a ratio of 10, 50 bytes may inflate to 1500. The division tests for overflow before
// multiplying and then settles on UINT64_MAX; a ratio of 0 is divided as 1.
std::uint64_t TStreamDataLimits::HeaderTextBound(std::int64_t CompressedSize) const {
  const std::uint64_t compressed =
      CompressedSize > 0 ? static_cast<std::uint64_t>(CompressedSize) : 0;
  const std::uint64_t by_ratio =
      compressed > (UINT64_MAX - InflateAllowance) / std::max<std::uint64_t>(InflateRatio, 1)
          ? UINT64_MAX
          : InflateAllowance + InflateRatio * compressed;
  return std::min(MaxHeaderText, by_ratio);
}

// A negative Bound turns the check off, and a size equal to the bound passes. It throws while the
// announced bytes are still unread, unlike the header-count errors in ReadResponse, which pass
// true.
void TStreamDataWriter::CheckSize(std::int64_t Size, std::int64_t Bound, const char* What) const {
  if (Bound >= 0 && Size > Bound) {
    throw EStreamDataLimit(std::string(What) + " of " + std::to_string(Size) +
                               " bytes is over the limit of " + std::to_string(Bound) + " bytes",
                           false);
  }
}

// Grows by at most kReadChunk a step, so memory follows the bytes that arrive and not the
// announced size. On a short read it returns what it has; callers must compare the length.
std::string TStreamDataWriter::ReadBlock(std::int64_t Count) {
  std::string block;
  while (Count > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(Count, kReadChunk));
    std::size_t old_size = block.size();
    block.resize(old_size + want);
    std::int64_t got = FStream->Read(block.data() + old_size, static_cast<std::int64_t>(want));
    if (got < 0) {
      got = 0;
    }
    block.resize(old_size + static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < want) {
      break;
    }
    Count -= got;
  }
  return block;
}

// Reads past Count bytes through one reused chunk. Count must not be negative, since the chunk's
// size is cast from it.
bool TStreamDataWriter::SkipBlock(std::int64_t Count) {
  std::string chunk(static_cast<std::size_t>(std::min<std::int64_t>(Count, kReadChunk)), '\0');
  while (Count > 0) {
    const std::int64_t want = std::min<std::int64_t>(Count, kReadChunk);
    const std::int64_t got = FStream->Read(chunk.data(), want);
    if (got < want) {
      return false;
    }
    Count -= got;
  }
  return true;
}

void TStreamDataWriter::ReadResponse() {
  std::int64_t size = ReadSize(false);
  if (size <= 0) {
    throw Exception("stream size = 0");
  }
  CheckSize(size, FLimits.MaxBody, "Message body");
  // The header bound must be set before loading, which is when headers are created. This call also
  // makes FResponse non-null for the direct uses below.
  EnsureResponse().SetMaxHeaders(FLimits.MaxHeaders);
  std::string body = ReadBlock(size);
  if (static_cast<std::int64_t>(body.size()) < size) {
    throw EStreamDataTruncated("Message cut short: " + std::to_string(body.size()) + " of " +
                               std::to_string(size) + " body bytes arrived");
  }
  const auto too_many = [this] {
    return "Too many headers: over the limit of " + std::to_string(FLimits.MaxHeaders);
  };
  if (FProtocol == dpJSON) {
    FResponse->LoadJSON(body.data(), body.size());
    if (FResponse->HeadersCut()) {
      throw EStreamDataLimit(too_many(), true);
    }
    return;
  }

  // A decompression error is held back until the raw block has been read, or the block's bytes
  // would be taken for the next message's size field. Other exceptions leave at once.
  std::exception_ptr failure;
  try {
    // The text may be the thread's kept one: nothing that loading it runs may inflate another.
    std::string storage;
    const TInflatedText text = InflateHeaderUnits(body, FLimits.HeaderTextBound(size), storage);
    body = std::string();  // the compressed form is no longer needed
    FResponse->LoadMessageUnits(text.Units, text.Ascii);
  } catch (const EZDecompressionError&) {
    failure = std::current_exception();
  }
  std::int64_t raw_size = ReadSize(true);
  CheckSize(raw_size, FLimits.MaxRawBlock, "Message block");
  if (raw_size > 0) {
    // A request that will not run does not need its block: read past it.
    if (failure || FResponse->NameRefused() || FResponse->HeadersCut()) {
      if (!SkipBlock(raw_size)) {
        throw EStreamDataTruncated("Message cut short: block of " + std::to_string(raw_size) +
                                   " bytes did not arrive");
      }
    } else {
      // Straight into the buffer, piece by piece: no second copy of a large block.
      TprmBuffer& buffer = FResponse->Buffer();
      buffer.ClearData();
      for (std::int64_t left = raw_size; left > 0;) {
        const std::int64_t want = std::min<std::int64_t>(left, kReadChunk);
        const std::string piece = ReadBlock(want);
        buffer.WriteBytes(piece);
        // Subtracted before the check so that the error counts this piece too: if 300 of 1000
        // bytes arrive, left is 700 and the text says 300 of 1000.
        left -= static_cast<std::int64_t>(piece.size());
        if (static_cast<std::int64_t>(piece.size()) < want) {
          throw EStreamDataTruncated("Message cut short: " + std::to_string(raw_size - left) +
                                     " of " + std::to_string(raw_size) + " block bytes arrived");
        }
      }
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  // A refused name raises nothing here, though its block was skipped: callers see it through
  // NameRefused.
  if (FResponse->HeadersCut()) {
    throw EStreamDataLimit(too_many(), true);
  }
}

}  // namespace qm
