/*
 * Gathers bytes in one vector and moves them to and from text, Base64, files, streams and zlib
 * data. Appends funnel through Append, which makes room with Grow and marks the buffer changed,
 * while the conversions replace the block directly. All compression runs through Deflate and all
 * inflation through InflateWith, both of which pass output in chunks to a callback, so the same
 * loops can fill a buffer, a string or a sink. InflateWith reports whether the zlib stream ended,
 * and its callers decide whether a cut-short input is an error.
 */
#include "support/buffer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "support/base64.h"
#include "support/file_descriptor.h"
#include "support/utf16.h"
#include "support/zstream.h"

namespace qm {

namespace {

// zlib reads 15 as the largest window, 32 KiB, with zlib framing. Adding 16 to it, which gives 31,
// selects gzip framing with the same window.
constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = 31;
constexpr std::size_t kLoadChunk = 8192;
// Serves both as the size of one read from a compressed source and as the output piece size of
// ZDecompressEach.
constexpr std::size_t kInflateChunk = 64 * 1024;
constexpr std::size_t kDecompressToChunk = 1024 * 1024;

// zlib's own text for a result code ("data error", "buffer error", ...).
[[noreturn]] void RaiseZlib(int code) {
  throw EZDecompressionError(zError(code));
}

// Turns a sink's short count into an exception. Zero bytes return before the sink is called, so an
// empty buffer's null data pointer never reaches it.
void WriteAll(IByteSink& sink, const void* data, std::size_t count) {
  if (count == 0)
    return;
  if (sink.Write(data, static_cast<int64_t>(count)) != static_cast<int64_t>(count))
    throw EprmException("Stream write error");
}

// Reads and writes a file descriptor it owns; reads fill the request unless the file ends, so a
// short read is the end as IByteSource requires.
class TFileStream : public IByteSource, public IByteSink {
 public:
  static std::unique_ptr<TFileStream> Create(const std::string& name) {
    // O_TRUNC empties an existing file here, before anything is written, so a later write failure
    // does not bring the old content back.
    TFileDescriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.Valid())
      throw EprmFileError("Cannot create file \"" + name + "\". " + std::strerror(errno));
    return std::make_unique<TFileStream>(std::move(fd));
  }
  static std::unique_ptr<TFileStream> Open(const std::string& name) {
    TFileDescriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
      throw EprmFileError("Cannot open file \"" + name + "\". " + std::strerror(errno));
    return std::make_unique<TFileStream>(std::move(fd));
  }
  explicit TFileStream(TFileDescriptor fd) : fd_(std::move(fd)) {}

  int64_t Read(void* buffer, int64_t count) override {
    int64_t done = 0;
    // read may deliver less than asked before the file ends. Callers take a short count as the
    // end, so the loop keeps asking until count is reached or read gives nothing more.
    while (done < count) {
      ssize_t n =
          ::read(fd_.Get(), static_cast<char*>(buffer) + done, static_cast<size_t>(count - done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      done += n;
    }
    return done;
  }
  // A partial write is continued from where it stopped, and an interrupted one is retried. Any
  // other failure leaves the loop with a count below the request, which WriteAll turns into an
  // exception.
  int64_t Write(const void* buffer, int64_t count) override {
    int64_t done = 0;
    while (done < count) {
      ssize_t n = ::write(fd_.Get(), static_cast<const char*>(buffer) + done,
                          static_cast<size_t>(count - done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      done += n;
    }
    return done;
  }

 private:
  TFileDescriptor fd_;
};

// Inflates one zlib stream, handing each chunk of output to emit. refill(zs) is called when
// the stream has no input left; it points zs at more input and returns false once the input is
// exhausted (what it set then is the last piece). Returns true when the zlib stream ended,
// false when the input ran out first.
template <typename Refill, typename Emit>
bool InflateWith(Refill&& refill, uint64_t max_bytes, std::size_t chunk, Emit&& emit) {
  TZStreamLease lease = TZStreamLease::Inflater(kZlibWindowBits);
  z_stream& zs = lease.Stream();
  std::vector<uint8_t> large_output;
  uint8_t* output = lease.Scratch();
  // The leased scratch area holds kScratchSize bytes, so a larger chunk needs storage of its own.
  // It is allocated once and reused for each round.
  if (chunk > TZStreamLease::kScratchSize) {
    large_output.resize(chunk);
    output = large_output.data();
  }
  bool input_done = false;
  uint64_t total = 0;
  for (;;) {
    // Refilling waits until zlib has used up its input, because refill may overwrite the very
    // bytes next_in points at.
    if (zs.avail_in == 0 && !input_done)
      input_done = !refill(zs);
    zs.next_out = output;
    zs.avail_out = static_cast<uInt>(chunk);
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = chunk - zs.avail_out;
    if (produced > 0) {
      // The total is checked before emit, so the piece that crosses the limit is not delivered,
      // but earlier ones already were. With a limit of 100000 and 65536-byte chunks, the first
      // full chunk goes out; a second full one makes 131072 and raises.
      total += produced;
      if (total > max_bytes)
        throw EZDecompressionLimitError("Inflated data exceeds " + std::to_string(max_bytes) +
                                        " bytes");
      emit(output, produced);
    }
    if (rc == Z_STREAM_END)
      return true;
    // Output made before the damage was found has already been emitted above. Running out of input
    // counts only when the output chunk was not filled, since a full chunk can mean that zlib
    // still holds more to hand out.
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR)
      RaiseZlib(rc);
    // Z_OK, or Z_BUF_ERROR (no progress possible): more input is needed, if there is any.
    if (zs.avail_in == 0 && input_done && zs.avail_out != 0)
      return false;
  }
}

// The same over input pulled from source, a short read being its end.
template <typename Emit>
bool Inflate(IByteSource& source, uint64_t max_bytes, std::size_t chunk, Emit&& emit) {
  // Lives outside the callback because zlib keeps reading from it between refills.
  std::vector<uint8_t> input(kInflateChunk);
  return InflateWith(
      [&](z_stream& zs) {
        int64_t n = source.Read(input.data(), static_cast<int64_t>(input.size()));
        zs.next_in = input.data();
        zs.avail_in = n > 0 ? static_cast<uInt>(n) : 0;
        // A short read still supplies its bytes but marks them as the last. A source of 100000
        // bytes gives 65536 and true, then 34464 and false; one of exactly 65536 needs a second
        // read, which gives 0 and false.
        return n >= static_cast<int64_t>(input.size());
      },
      max_bytes, chunk, std::forward<Emit>(emit));
}

// The same over input in memory, read in place.
template <typename Emit>
bool Inflate(std::string_view data, uint64_t max_bytes, std::size_t chunk, Emit&& emit) {
  return InflateWith(
      [&](z_stream& zs) {
        // avail_in is 32-bit: very large inputs go in slices.
        const std::size_t slice =
            std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
        // The cast only satisfies zlib's non-const pointer type; inflate does not modify its
        // input. The view is this function's own copy, so cutting its front off advances the input
        // without touching the caller's view.
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = static_cast<uInt>(slice);
        data.remove_prefix(slice);
        return !data.empty();
      },
      max_bytes, chunk, std::forward<Emit>(emit));
}

// Deflates data in one zlib (or gzip) stream, handing each chunk of output to emit.
template <typename Emit>
void Deflate(const uint8_t* data, std::size_t count, bool gzip, Emit&& emit) {
  TZStreamLease lease =
      TZStreamLease::Deflater(Z_DEFAULT_COMPRESSION, gzip ? kGzipWindowBits : kZlibWindowBits);
  z_stream& zs = lease.Stream();
  uint8_t* output = lease.Scratch();
  constexpr std::size_t kOutput = TZStreamLease::kScratchSize;
  std::size_t remaining = count;
  // Set only once: deflate advances next_in itself, so later slices just top up avail_in over the
  // same contiguous memory.
  zs.next_in = const_cast<Bytef*>(data);
  for (;;) {
    if (zs.avail_in == 0 && remaining > 0) {
      // avail_in is 32-bit: feed very large inputs in slices.
      std::size_t slice = std::min<std::size_t>(remaining, std::numeric_limits<uInt>::max());
      zs.avail_in = static_cast<uInt>(slice);
      remaining -= slice;
    }
    zs.next_out = output;
    zs.avail_out = static_cast<uInt>(kOutput);
    // Z_FINISH may be given only once the last slice has been handed over, and must then be
    // repeated until Z_STREAM_END. For 5 GiB, the first 4294967295 bytes go in with Z_NO_FLUSH and
    // the remaining 1073741825 with Z_FINISH. A count of 0 finishes at once and still yields a
    // valid empty stream.
    int rc = deflate(&zs, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR)
      throw EprmException(zError(rc));
    std::size_t produced = kOutput - zs.avail_out;
    if (produced > 0)
      emit(output, produced);
    if (rc == Z_STREAM_END)
      return;
  }
}

}  // namespace

void TprmBuffer::Clear() {
  // Swapping with a temporary releases the memory; clear() alone would keep the capacity, and SOB
  // would not become null.
  std::vector<uint8_t>().swap(FBlock);
}

void TprmBuffer::ClearData() {
  FBlock.clear();
  FChanged = true;
}

void TprmBuffer::Grow(int64_t count, bool move_eod) {
  if (count <= 0)
    return;
  const auto n = static_cast<std::size_t>(count);
  if (FBlock.capacity() - FBlock.size() <= n) {
    // Whole 2048-byte steps plus 4096 bytes of slack; at least half the current size, so that
    // long runs of appends (inflating, loading) cost amortised linear time.
    std::size_t step = std::max<std::size_t>((n / 2048) * 2048 + 4096, FBlock.capacity() / 2);
    // The step exceeds count by more than 2048, so one reservation is enough. From an empty block,
    // 100 bytes reserve 4096 and 5000 bytes reserve 2 * 2048 + 4096 = 8192; from a capacity of
    // 100000, a small append reserves 150000.
    FBlock.reserve(FBlock.capacity() + step);
  }
  if (move_eod)
    FBlock.resize(FBlock.size() + n);
}

void TprmBuffer::Append(const void* data, std::size_t count) {
  if (count == 0)
    return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The bytes may lie in this very buffer, which growing moves.
  const uint8_t* sob = FBlock.data();
  if (sob != nullptr && bytes >= sob && bytes < sob + FBlock.size()) {
    std::size_t offset = static_cast<std::size_t>(bytes - sob);
    Grow(static_cast<int64_t>(count), false);
    FBlock.insert(FBlock.end(), FBlock.data() + offset, FBlock.data() + offset + count);
  } else {
    // Making room first means the growth steps of Grow apply, not the vector's own policy.
    Grow(static_cast<int64_t>(count), false);
    FBlock.insert(FBlock.end(), bytes, bytes + count);
  }
  FChanged = true;
}

void TprmBuffer::Write(const uint8_t* data, int64_t count) {
  if (count > 0)
    Append(data, static_cast<std::size_t>(count));
}

void TprmBuffer::Write(std::string_view text) {
  if (text.empty())
    return;
  std::string units = Utf8ToUtf16Le(text);
  Append(units.data(), units.size());
}

void TprmBuffer::Write(std::string_view text, char16_t comma) {
  std::string units = Utf8ToUtf16Le(text);
  // Low byte first, as UTF-16LE requires: a comma, 0x002C, becomes 2C 00. It is added even when
  // text is empty.
  units.push_back(static_cast<char>(comma & 0xFF));
  units.push_back(static_cast<char>(comma >> 8));
  Append(units.data(), units.size());
}

void TprmBuffer::Write(int32_t value) {
  Write(std::to_string(value));
}

void TprmBuffer::WriteBytes(std::string_view bytes) {
  Append(bytes.data(), bytes.size());
}

void TprmBuffer::WriteDate(TDateTime date, const std::string& pattern) {
  Write(FormatDateTime(pattern, date));
}

void TprmBuffer::WriteData(uint8_t value) {
  Append(&value, 1);
}

void TprmBuffer::Writeln(std::string_view text) {
  std::string units = Utf8ToUtf16Le(text);
  // The length is passed because the literal contains zero bytes; without it, append would stop
  // after the "\r".
  units.append("\r\0\n\0", 4);
  Append(units.data(), units.size());
}

std::string TprmBuffer::AsString() const {
  // Cutting to whole code units turns 5 bytes into CharCount 2, so 4 bytes are converted.
  return Utf16LeToUtf8(View().substr(0, static_cast<std::size_t>(CharCount()) * 2));
}

bool TprmBuffer::SameString(std::string_view text) const {
  if (text.empty() || SOB() == nullptr)
    return false;
  // Encodes text and compares bytes, so the content need not be decoded. An odd last byte takes no
  // part here either.
  return Utf8ToUtf16Le(text) == View().substr(0, static_cast<std::size_t>(CharCount()) * 2);
}

void TprmBuffer::Attach(std::vector<uint8_t>&& block) {
  Clear();
  // An empty vector is not adopted even if it has capacity, so SOB stays null. The clear below
  // leaves the caller's vector empty in either case, as a moved-from vector has no guaranteed
  // content.
  if (!block.empty())
    FBlock = std::move(block);
  block.clear();
}

std::vector<uint8_t> TprmBuffer::Detach() {
  std::vector<uint8_t> block;
  block.swap(FBlock);
  return block;
}

void TprmBuffer::SaveToStream(IByteSink& stream) const {
  WriteAll(stream, FBlock.data(), FBlock.size());
}

void TprmBuffer::LoadFromStream(IByteSource& stream) {
  uint8_t chunk[kLoadChunk];
  for (;;) {
    int64_t n = stream.Read(chunk, kLoadChunk);
    if (n > 0)
      Append(chunk, static_cast<std::size_t>(n));
    // A short read ends the loop after its bytes are appended: 20000 bytes arrive as 8192, 8192
    // and 3616. A length that is an exact multiple of 8192 takes one more read, which returns 0.
    if (n < static_cast<int64_t>(kLoadChunk))
      break;
  }
}

void TprmBuffer::SaveToFile(const std::string& file_name) const {
  // The temporary stream lives until the whole statement ends, so the file stays open throughout
  // the save.
  SaveToStream(*TFileStream::Create(file_name));
}

void TprmBuffer::LoadFromFile(const std::string& file_name) {
  LoadFromStream(*TFileStream::Open(file_name));
}

void TprmBuffer::SaveToFileUTF8(const std::string& file_name) const {
  // Converted before the file is created, so an exception during conversion leaves an existing
  // file untouched.
  std::string text = AsString();
  WriteAll(*TFileStream::Create(file_name), text.data(), text.size());
}

void TprmBuffer::ConvertUtf8ToString() {
  if (FBlock.empty())
    return;
  std::string units = Utf8ToUtf16Le(View());
  if (units.empty()) {
    Clear();
    return;
  }
  std::vector<uint8_t> block;
  // Room for two bytes per UTF-8 byte is enough for the units, as no UTF-8 byte yields more than
  // one. "abc" takes 6 bytes of 6, while a two-byte "é" takes only 2 of 4.
  block.reserve(std::max(units.size(), FBlock.size() * 2));
  block.assign(units.begin(), units.end());
  FBlock = std::move(block);
}

void TprmBuffer::ConvertStringToAnsi() {
  // The text must be taken before Clear, which frees the bytes it is read from.
  std::string ansi = Utf8ToLatin1(AsString());
  Clear();
  if (!ansi.empty())
    FBlock.assign(ansi.begin(), ansi.end());
}

std::string TprmBuffer::AsBase64() const {
  return Base64Encode(View());
}

void TprmBuffer::SetAsBase64(std::string_view text) {
  // Frees the block before decoding, so text must not point into this buffer.
  Clear();
  const std::string bytes = Base64Decode(text);
  if (!bytes.empty())
    Append(bytes.data(), bytes.size());
}

void TprmBuffer::Compress(const uint8_t* data, int64_t count) {
  if (count <= 0)
    return;
  // Append may move the block while Deflate is still reading, so data must not lie in this buffer.
  // The same holds for the inflating counterpart below.
  Deflate(data, static_cast<std::size_t>(count), false,
          [this](const uint8_t* chunk, std::size_t n) { Append(chunk, n); });
}

void TprmBuffer::Compress(std::string_view text) {
  if (text.empty())
    return;
  std::string units = Utf8ToUtf16Le(text);
  Compress(reinterpret_cast<const uint8_t*>(units.data()), static_cast<int64_t>(units.size()));
}

void TprmBuffer::CompressBytes(std::string_view bytes) {
  Compress(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size()));
}

void TprmBuffer::Decompress(const uint8_t* data, int64_t count) {
  // No 64-bit total can exceed UINT64_MAX, so this value switches the limit off.
  DecompressLimited(data, count, UINT64_MAX);
}

void TprmBuffer::Decompress(IByteSource& stream) {
  DecompressLimited(stream, UINT64_MAX);
}

void TprmBuffer::DecompressLimited(const uint8_t* data, int64_t count, uint64_t max_bytes) {
  if (count <= 0)
    return;
  // The result is dropped on purpose: false only means that the input ended early, which this
  // method accepts.
  Inflate(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(count)),
          max_bytes, TZStreamLease::kScratchSize,
          [this](const uint8_t* chunk, std::size_t n) { Append(chunk, n); });
}

void TprmBuffer::DecompressLimited(IByteSource& stream, uint64_t max_bytes) {
  Inflate(stream, max_bytes, TZStreamLease::kScratchSize,
          [this](const uint8_t* chunk, std::size_t n) { Append(chunk, n); });
}

void TprmBuffer::CompressToStream(IByteSink& stream, bool gzip) const {
  // There is no check for empty content here, so an empty buffer still writes a complete stream
  // with header and trailer, whereas Compress with count 0 appends nothing.
  Deflate(FBlock.data(), FBlock.size(), gzip,
          [&stream](const uint8_t* chunk, std::size_t n) { WriteAll(stream, chunk, n); });
}

std::string TprmBuffer::CompressToString(bool gzip) const {
  return ZCompress(View(), gzip);
}

void TprmBuffer::CompressToFile(const std::string& file_name, bool gzip) const {
  CompressToStream(*TFileStream::Create(file_name), gzip);
}

std::string TprmBuffer::DecompressTo() const {
  // Without this check, empty content would reach ZDecompress as a cut-short stream and raise
  // "buffer error".
  if (FBlock.empty())
    return {};
  return Utf16LeToUtf8(ZDecompress(View()));
}

void TprmBuffer::DecompressTo(IByteSink& stream) const {
  if (FBlock.empty())
    return;
  bool ended =
      Inflate(View(), UINT64_MAX, kDecompressToChunk,
              [&stream](const uint8_t* chunk, std::size_t n) { WriteAll(stream, chunk, n); });
  // Chunks inflated before this point are already in the sink, so a caller that gets the exception
  // holds partial output.
  if (!ended)
    RaiseZlib(Z_BUF_ERROR);
}

void TprmBuffer::DecompressToFile(const std::string& file_name) const {
  // The file is created before inflating starts, so empty content leaves an empty file and a
  // failure may leave a partial one.
  DecompressTo(*TFileStream::Create(file_name));
}

std::string ZCompress(std::string_view data, bool gzip) {
  std::string out;
  Deflate(reinterpret_cast<const uint8_t*>(data.data()), data.size(), gzip,
          [&out](const uint8_t* chunk, std::size_t n) {
            out.append(reinterpret_cast<const char*>(chunk), n);
          });
  return out;
}

std::string ZDecompress(std::string_view data, uint64_t max_bytes) {
  std::string out;
  ZDecompressEach(data, max_bytes,
                  [&out](std::string_view piece) { out.append(piece.data(), piece.size()); });
  return out;
}

void ZDecompressEach(std::string_view data, uint64_t max_bytes,
                     const std::function<void(std::string_view)>& emit) {
  // Each piece views the output area that the next round overwrites, so emit must use or copy it
  // before returning. Pieces arrive before the end of the stream is confirmed, so they count as
  // whole only once this function returns normally.
  bool ended =
      Inflate(data, max_bytes, kInflateChunk, [&emit](const uint8_t* chunk, std::size_t n) {
        emit(std::string_view(reinterpret_cast<const char*>(chunk), n));
      });
  if (!ended)
    RaiseZlib(Z_BUF_ERROR);
}

}  // namespace qm
