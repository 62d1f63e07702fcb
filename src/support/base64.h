// Standard Base64 (RFC 4648 alphabet, "=" padding) between bytes and text, without a buffer
// object in between: message headers encode and decode a few short values on every request.

#pragma once

#include <string>
#include <string_view>

namespace qm {

// Standard Base64 of bytes, with padding and no line breaks.
std::string Base64Encode(std::string_view bytes);

// The bytes a Base64 text stands for. Lenient: characters outside the alphabet are skipped,
// "=" counts as a zero symbol, and a short last group yields the bytes its symbols complete.
std::string Base64Decode(std::string_view text);

}  // namespace qm
