#include "protocol/header_text_zlib.h"

#include <new>

#include "support/buffer.h"
#include "support/utf16.h"

namespace qm {

namespace {

// Larger texts are rare (long statements, many fields) and zlib's pass is then a smaller share
// of their cost than keeping them would be worth.
constexpr std::size_t kMaxKept = 16 * 1024;

// The last text this thread compressed, as it was given.
struct TKeptCompression {
  std::string Text;
  bool Utf8 = false;  // Text is UTF-8 and went out as UTF-16LE
  std::string Compressed;
};

// The last stream this thread inflated, and its text as it is read.
struct TKeptInflation {
  std::string Compressed;
  std::string Units;
  bool Ascii = false;
  std::uint64_t Bytes = 0;  // the text's UTF-16LE size, which the limit is about
};

TKeptCompression& KeptCompression() {
  thread_local TKeptCompression kept;
  return kept;
}

TKeptInflation& KeptInflation() {
  thread_local TKeptInflation kept;
  return kept;
}

std::string Compress(std::string_view Text, bool Utf8) {
  TKeptCompression& kept = KeptCompression();
  if (kept.Utf8 == Utf8 && !kept.Text.empty() && Text == kept.Text)
    return kept.Compressed;
  std::string compressed = Utf8 ? ZCompress(Utf8ToUtf16Le(Text)) : ZCompress(Text);
  if (Text.size() <= kMaxKept && compressed.size() <= kMaxKept) {
    // Emptied first, so that a failed assignment leaves no pair to match; the text goes out
    // all the same.
    kept.Text.clear();
    try {
      kept.Compressed.assign(compressed);
      kept.Utf8 = Utf8;
      kept.Text.assign(Text);
    } catch (const std::bad_alloc&) {
      kept.Text.clear();
    }
  }
  return compressed;
}

}  // namespace

std::string CompressHeaderText(std::string_view Text) {
  return Compress(Text, false);
}

std::string CompressHeaderUtf8(std::string_view Utf8Text) {
  return Compress(Utf8Text, true);
}

TInflatedText InflateHeaderUnits(std::string_view Compressed, std::uint64_t MaxBytes,
                                 std::string& Storage) {
  TKeptInflation& kept = KeptInflation();
  if (!kept.Compressed.empty() && Compressed == kept.Compressed && kept.Bytes <= MaxBytes)
    return {kept.Units, kept.Ascii};
  TprmBuffer inflated;
  inflated.DecompressLimited(reinterpret_cast<const std::uint8_t*>(Compressed.data()),
                             static_cast<std::int64_t>(Compressed.size()), MaxBytes);
  const std::string_view text = inflated.View();
  if (text.size() > kMaxKept || Compressed.size() > kMaxKept) {
    const bool ascii = AssignAsciiUnits(Storage, text);
    return {Storage, ascii};
  }
  // Emptied first, so that a failed assignment leaves no pair to match.
  kept.Compressed.clear();
  kept.Ascii = AssignAsciiUnits(kept.Units, text);
  kept.Bytes = text.size();
  kept.Compressed.assign(Compressed);
  return {kept.Units, kept.Ascii};
}

std::string InflateHeaderText(std::string_view Compressed, std::uint64_t MaxBytes) {
  std::string storage;
  const TInflatedText text = InflateHeaderUnits(Compressed, MaxBytes, storage);
  return text.Ascii ? Utf8ToUtf16Le(text.Units) : std::string(text.Units);
}

}  // namespace qm
