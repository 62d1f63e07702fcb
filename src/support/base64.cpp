#include "support/base64.h"

#include <algorithm>
#include <cstdint>

namespace qm {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a Base64 symbol ("=" counts as 0), or -1 for a character that is skipped.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  if (c == '=')
    return 0;
  return -1;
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
