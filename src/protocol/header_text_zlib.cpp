#include "protocol/header_text_zlib.h"

#include <utility>

#include "support/buffer.h"

namespace qm {

namespace {

// Larger texts are rare (long statements, many fields) and zlib's pass is then a smaller share
// of their cost than keeping them would be worth.
constexpr std::size_t kMaxKept = 16 * 1024;

// One text in both forms.
struct TKeptText {
  std::string Plain;
  std::string Compressed;
};

// False when the texts are too large to keep; Kept is then unchanged.
bool Keep(TKeptText& Kept, std::string_view Plain, std::string_view Compressed) {
  if (Plain.size() > kMaxKept || Compressed.size() > kMaxKept)
    return false;
  try {
    Kept.Plain.assign(Plain);
    Kept.Compressed.assign(Compressed);
  } catch (...) {
    // No half-replaced pair may be left to match.
    Kept.Plain.clear();
    Kept.Compressed.clear();
    throw;
  }
  return true;
}

}  // namespace

std::string CompressHeaderText(std::string_view Text) {
  thread_local TKeptText last;
  if (!last.Plain.empty() && Text == last.Plain)
    return last.Compressed;
  std::string compressed = ZCompress(Text);
  Keep(last, Text, compressed);
  return compressed;
}

std::string InflateHeaderText(std::string_view Compressed, std::uint64_t MaxBytes) {
  std::string storage;
  const std::string_view text = InflateHeaderText(Compressed, MaxBytes, storage);
  return text.data() == storage.data() ? std::move(storage) : std::string(text);
}

std::string_view InflateHeaderText(std::string_view Compressed, std::uint64_t MaxBytes,
                                   std::string& Storage) {
  thread_local TKeptText last;
  if (!last.Compressed.empty() && Compressed == last.Compressed && last.Plain.size() <= MaxBytes)
    return last.Plain;
  TprmBuffer text;
  text.DecompressLimited(reinterpret_cast<const std::uint8_t*>(Compressed.data()),
                         static_cast<std::int64_t>(Compressed.size()), MaxBytes);
  if (Keep(last, text.View(), Compressed))
    return last.Plain;
  Storage.assign(text.View());
  return Storage;
}

}  // namespace qm
