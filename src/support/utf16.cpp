/*
 * Converts text between UTF-8, UTF-16 (as code units or raw little-endian bytes) and single-byte
 * text. DecodeUtf8 and AppendUtf8 are the common core: one reads a code point, the other writes
 * one, and the UTF-16 templates add surrogate pairs on top. The raw-byte conversions first copy
 * the ASCII front in bulk, then hand the rest to those templates from the exact character where
 * the bulk copy stopped. Malformed input turns into U+FFFD inside the loops, so callers get no
 * error to handle. Nothing is kept between calls.
 */
#include "support/utf16.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos`, advancing it; malformed sequences give U+FFFD and consume
// one byte, so decoding always makes progress.
char32_t DecodeUtf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int length = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // A sequence cut off by the end of the text gives up only its lead byte. Its continuation bytes
  // are then decoded on their own and match no lead pattern, so a final E2 82 yields two U+FFFD.
  if (pos + length > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // The bit patterns alone also admit overlong forms, values past the Unicode range and encoded
  // surrogates. ED A0 80 gives 0xD800 and is refused here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += length;
  return cp;
}

// Does no checking of its own: callers must pass a code point that is neither a surrogate nor
// above 0x10FFFF. 0x20AC is written as E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `unit(i)` returns the code unit at index i below `count`, which lets one decoder serve both u16
// text and raw bytes.
template <typename NextUnit>
std::string DecodeUtf16(std::size_t count, NextUnit unit) {
  // Header and value text is mostly ASCII: those units are written straight into a string sized
  // for them, and only the rest goes through the code point path.
  std::string out(count, '\0');
  std::size_t i = 0;
  for (; i < count; ++i) {
    const char16_t u = unit(i);
    if (u >= 0x80) {
      break;
    }
    out[i] = static_cast<char>(u);
  }
  if (i == count) {
    return out;
  }
  out.resize(i);
  // The i ASCII bytes already written plus three for each remaining unit. That is the worst case,
  // since a surrogate pair takes four bytes for two units.
  out.reserve(count + (count - i) * 2);
  for (; i < count; ++i) {
    const char16_t u = unit(i);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    // A high surrogate in last place, or one without a low surrogate after it, falls through to
    // U+FFFD. Only that unit is consumed, so the next one is still decoded in its own right.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

// Calls emit(unit) for each UTF-16 unit of UTF-8 text.
template <typename Emit>
void EncodeUtf16(std::string_view text, Emit emit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      emit(static_cast<char16_t>(lead));
      ++pos;
      continue;
    }
    const char32_t cp = DecodeUtf8(text, pos);
    if (cp >= 0x10000) {
      emit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      emit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(cp));
    }
  }
}

}  // namespace

std::size_t WidenAsciiPrefix(std::string_view text, char* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen characters a step: a message text is mostly ASCII, and a byte at a time was a
  // fifth of a small request's message work.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // The mask holds the top bit of each byte, so nonzero means a non-ASCII byte is among the
    // sixteen. Nothing of this chunk is stored; the byte loop below copies up to that byte.
    if (_mm_movemask_epi8(chunk) != 0)
      break;
    // Interleaving with zero puts each character before a zero byte, which is its UTF-16LE form.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(chunk, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(chunk, zero));
  }
#endif
  for (; i < text.size() && static_cast<unsigned char>(text[i]) < 0x80; ++i) {
    out[2 * i] = text[i];
    out[2 * i + 1] = '\0';
  }
  return i;
}

std::size_t NarrowAsciiPrefix(std::string_view bytes, char* out) {
  const std::size_t units = bytes.size() / 2;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Eight units a step: ASCII exactly when every word is below 0x80.
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; i + 8 <= units; i += 8) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + 2 * i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(chunk, high), _mm_setzero_si128())) !=
        0xFFFF)
      break;
    // Packing saturates, but every word is below 0x80 here, so values pass unchanged. Only the low
    // eight bytes are stored, as the upper half repeats them.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(chunk, chunk));
  }
#endif
  for (; i < units && bytes[2 * i + 1] == '\0' && static_cast<unsigned char>(bytes[2 * i]) < 0x80;
       ++i) {
    out[i] = bytes[2 * i];
  }
  return i;
}

bool AssignAsciiUnits(std::string& out, std::string_view bytes) {
  if (bytes.size() % 2 == 0) {
    // `out` is overwritten before the outcome is known, and the fallback below then replaces
    // whatever was narrowed.
    out.resize(bytes.size() / 2);
    if (NarrowAsciiPrefix(bytes, out.data()) == out.size())
      return true;
  }
  out.assign(bytes);
  return false;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  EncodeUtf16(text, [&out](char16_t u) { out.push_back(u); });
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  return DecodeUtf16(text.size(), [&](std::size_t i) { return text[i]; });
}

std::string ValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size())
    AppendUtf8(out, DecodeUtf8(bytes, pos));
  return out;
}

std::string Utf8ToUtf16Le(std::string_view text) {
  // Every UTF-8 byte gives at most one UTF-16 unit (four bytes give two), so twice the input
  // length is room enough; ASCII text fills exactly that.
  std::string out(text.size() * 2, '\0');
  const std::size_t ascii = WidenAsciiPrefix(text, out.data());
  char* at = out.data() + 2 * ascii;
  // `at` is captured by reference so that its final position gives the length. The cut at `ascii`
  // falls between characters, since only single-byte ones precede it.
  EncodeUtf16(text.substr(ascii), [&at](char16_t u) {
    at[0] = static_cast<char>(u & 0xFF);
    at[1] = static_cast<char>(u >> 8);
    at += 2;
  });
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out(bytes.size() / 2, '\0');
  const std::size_t ascii = NarrowAsciiPrefix(bytes, out.data());
  // Both sides count whole units, so an odd last byte does not prevent this return.
  if (ascii == out.size())
    return out;
  out.resize(ascii);
  const std::string_view rest = bytes.substr(2 * ascii);
  out += DecodeUtf16(rest.size() / 2, [&](std::size_t i) { return Utf16LeUnit(rest.data(), i); });
  return out;
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes)
    AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string Utf8ToLatin1(std::string_view text) {
  // Each code point consumes at least one input byte and writes exactly one, so the input length
  // is enough room.
  std::string out(text.size(), '\0');
  out.resize(Utf8ToLatin1(text, out.data()));
  return out;
}

std::size_t Utf8ToLatin1(std::string_view text, char* Out) {
  std::size_t written = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = DecodeUtf8(text, pos);
    // U+FFFD is above 0xFF, so malformed input also comes out as "?".
    Out[written++] = cp <= 0xFF ? static_cast<char>(cp) : '?';
  }
  return written;
}

}  // namespace qm
