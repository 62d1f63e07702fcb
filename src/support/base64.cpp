#include "support/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace qm {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Alphabet symbols to their values; -1 for every other byte, "=" included.
constexpr std::array<std::int8_t, 256> kSymbolValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i)
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

// The value of a Base64 symbol ("=" counts as 0), or -1 for a character that is skipped.
int Base64Value(unsigned char c) {
  return c == '=' ? 0 : kSymbolValues[c];
}

// Text as every encoder writes it (whole groups of alphabet symbols, "=" only as the last one
// or two characters) decoded a group at a time into out. False, with out unspecified, for
// any other text: the lenient reading below then decides what it means.
bool DecodeCanonical(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0)
    return false;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(text.size() / 4 * 3);
  char* o = out.data();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int value = k < symbols ? kSymbolValues[static_cast<unsigned char>(text[i + k])] : 0;
      if (value < 0)
        return false;
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    *o++ = static_cast<char>(group >> 16);
    *o++ = static_cast<char>(group >> 8);
    *o++ = static_cast<char>(group);
  }
  out.resize(out.size() - padding);
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const auto byte = [&bytes](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = byte(i) << 16;
    if (rest == 2)
      v |= byte(i + 1) << 8;
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  if (DecodeCanonical(text, out))
    return out;
  out.clear();
  out.reserve(text.size() / 4 * 3 + 3);
  int group[4] = {0, 0, 0, 0};
  int filled = 0;
  int padding = 0;  // symbols so far that the next symbol, an "=", followed
  bool any_symbol = false;
  auto flush = [&](int symbols) {
    const std::uint8_t bytes[3] = {
        static_cast<std::uint8_t>(group[0] * 4 + group[1] / 16),
        static_cast<std::uint8_t>((group[1] % 16) * 16 + group[2] / 4),
        static_cast<std::uint8_t>((group[2] % 4) * 64 + group[3]),
    };
    // A short last group gives only the bytes its symbols complete (not trailing zeros).
    const int keep = std::min(3 - padding, symbols - 1);
    for (int k = 0; k < keep; ++k)
      out.push_back(static_cast<char>(bytes[k]));
  };
  for (unsigned char c : text) {
    const int value = Base64Value(c);
    if (value < 0)
      continue;  // blanks, line breaks, anything outside the alphabet
    if (c == '=' && any_symbol)
      ++padding;
    any_symbol = true;
    group[filled++] = value;
    if (filled == 4) {
      flush(4);
      filled = 0;
    }
  }
  if (filled > 0) {
    for (int k = filled; k < 4; ++k)
      group[k] = 0;
    flush(filled);
  }
  return out;
}

}  // namespace qm
