#pragma once

// A message's header text in its compressed form, and back.
//
// A client sends the same statement again and again, and a server answers it with the same
// headers, so each thread keeps the last text it compressed and the last one it inflated beside
// their other form: a repeat costs one comparison instead of a zlib pass. The bytes are the
// ones zlib gives either way. Only texts of up to 16 KiB (in the form kept) are kept.
//
// On the wire the text is UTF-16LE. The kept forms are the ones the program writes and reads:
// the UTF-8 text a message is written as, and, when the text is ASCII (nearly always), the
// inflated text one byte a unit. A repeat is then neither converted to UTF-16LE nor narrowed
// again.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// The zlib stream (default level) of Text.
std::string CompressHeaderText(std::string_view Text);
// The same for the UTF-16LE form of the UTF-8 Utf8Text: CompressHeaderText(Utf8ToUtf16Le(..)).
std::string CompressHeaderUtf8(std::string_view Utf8Text);

// The text of a zlib stream, as TprmBuffer::DecompressLimited gives it: raises
// EZDecompressionError when Compressed is corrupt or inflates to more than MaxBytes.
std::string InflateHeaderText(std::string_view Compressed, std::uint64_t MaxBytes);

// An inflated text as it is read: its UTF-16LE bytes, or, when they narrow (AssignAsciiUnits),
// those units one byte each.
struct TInflatedText {
  std::string_view Units;
  bool Ascii = false;
};
// InflateHeaderText's text in the form it is read, without a copy of its own: a view of the
// thread's kept text,
// valid until this thread's next call of InflateHeaderUnits or InflateHeaderText, or of
// Storage when the text is too large to keep. Compressed must not view a text this returned.
TInflatedText InflateHeaderUnits(std::string_view Compressed, std::uint64_t MaxBytes,
                                 std::string& Storage);

}  // namespace qm
