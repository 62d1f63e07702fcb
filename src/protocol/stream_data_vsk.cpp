// A message's VSK text, written and read without the general filer.
//
// The general filer looks every property up by name, reads and writes it through a
// type-erased accessor and copies its value on the way. For the one shape every message has (a
// name, a data text and a list of headers of five fields each) that machinery is most of a small
// request's text cost. The text does not change: the writer gives the general writer's bytes,
// and the reader takes only text whose meaning to the general reader is plain (well-formed
// statements, known names in their written case, no surrogates in values) and hands anything
// else to the general reader, which then loads the message from the start.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/stream_data.h"
#include "protocol/vsk_entities.h"
#include "protocol/vsk_filer.h"
#include "support/number_text.h"
#include "support/utf16.h"

namespace qm {

namespace {

// --- writing ---

void AppendStringLine(std::string& text, const TprmEntities& entities, std::string_view indent,
                      std::string_view name, const std::string& value) {
  if (value.empty())
    return;  // the general writer leaves out an empty string
  text.append(indent);
  text.append(name);
  text.append(" = '");
  entities.AppendRenderedText(text, value, erwEncode);
  text.append("';\n");
}

void AppendHeader(std::string& text, const TprmEntities& entities,
                  const TStreamDataHeader& header) {
  text.append("    TStreamDataHeader {\n");
  AppendStringLine(text, entities, "      ", "Guid", header.Guid());
  AppendStringLine(text, entities, "      ", "Name", header.Name());
  AppendStringLine(text, entities, "      ", "Data", header.Data());
  text.append("      DataSize = ");
  text.append(std::to_string(header.DataSize()));
  text.append(";\n      DataType = ");
  const auto type = static_cast<std::size_t>(header.DataType());
  const std::vector<std::string>& names = kDataHeaderTypeInfo.Names;
  text.append(type < names.size() ? names[type] : std::to_string(type));
  text.append(";\n    }\n");
}

// --- reading ---

// The blanks between a message's words: space, tab, line feed and carriage return.
constexpr char kBlankChars[] = {' ', '\t', '\n', '\r'};

constexpr std::uint64_t BlankMask() {
  std::uint64_t mask = 0;
  for (const char c : kBlankChars)
    mask |= 1ull << c;
  return mask;
}

// One test for all blanks: the indentation of every line of a message passes through here.
bool IsBlank(char16_t c) {
  return c < 64 && ((BlankMask() >> c) & 1) != 0;
}

bool IsStop(char16_t c) {
  return c == u';' || c == u'{' || c == u'}';
}

bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

// How a text's units are stored: UTF-16LE, two bytes each (an odd last byte is not text), or,
// for text that is all ASCII, one byte each, which reads faster.
struct TUtf16LeUnits {
  static constexpr std::size_t kBytes = 2;
  static char16_t At(const char* bytes, std::size_t i) { return Utf16LeUnit(bytes, i); }
};

struct TAsciiUnits {
  static constexpr std::size_t kBytes = 1;
  static char16_t At(const char* bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
  }
};

// A cursor over a text's units. Every Take moves on only when it matches.
template <typename TUnits>
class TVSKCursor {
 public:
  explicit TVSKCursor(std::string_view bytes)
      : FBytes(bytes.data()),
        FCount(bytes.size() / TUnits::kBytes),
        FEntities(VSKReaderEntities()) {}

  bool AtEnd() const { return FPos >= FCount; }

  void SkipBlanks() {
#if defined(__SSE2__)
    if constexpr (TUnits::kBytes == 1) {
      if (FPos < FCount && !IsBlank(Unit(FPos)))
        return;  // most calls: no blank at all
      // Sixteen characters a step: most of a message's blanks are the indentation of its lines.
      // The four blanks are spelled out, each compared once a step: a loop over them made the
      // compiler build the four constants again at every step.
      static_assert(sizeof kBlankChars == 4);
      if (FCount - FPos >= 16) {
        const __m128i space = _mm_set1_epi8(' ');
        const __m128i tab = _mm_set1_epi8('\t');
        const __m128i line_feed = _mm_set1_epi8('\n');
        const __m128i carriage_return = _mm_set1_epi8('\r');
        do {
          const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FBytes + FPos));
          const __m128i blank =
              _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, space), _mm_cmpeq_epi8(chunk, tab)),
                           _mm_or_si128(_mm_cmpeq_epi8(chunk, line_feed),
                                        _mm_cmpeq_epi8(chunk, carriage_return)));
          const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
          if (others != 0) {
            FPos += static_cast<std::size_t>(std::countr_zero(others));
            return;
          }
          FPos += 16;
        } while (FCount - FPos >= 16);
      }
    }
#endif
    while (FPos < FCount && IsBlank(Unit(FPos)))
      ++FPos;
  }

  bool Take(char16_t c) {
    if (FPos < FCount && Unit(FPos) == c) {
      ++FPos;
      return true;
    }
    return false;
  }

  // A stop character after blanks. The general reader passes over stop characters that follow
  // one at once (so "};" is one stop): such text is not read here.
  bool TakeStop(char16_t c) {
    SkipBlanks();
    if (!Take(c))
      return false;
    return FPos >= FCount || !IsStop(Unit(FPos));
  }

  // `word` after blanks, not followed by another word character.
  bool TakeWord(std::string_view word) {
    SkipBlanks();
    if (FCount - FPos < word.size())
      return false;
    if constexpr (TUnits::kBytes == 1) {
      // Names that differ mostly differ at once; the rest is compared in one call.
      if (FBytes[FPos] != word[0] || std::memcmp(FBytes + FPos, word.data(), word.size()) != 0)
        return false;
    } else {
      for (std::size_t i = 0; i < word.size(); ++i) {
        if (Unit(FPos + i) != static_cast<char16_t>(word[i]))
          return false;
      }
    }
    if (FPos + word.size() < FCount && IsWordChar(Unit(FPos + word.size())))
      return false;
    FPos += word.size();
    return true;
  }

  // Any word (the class name of the root object).
  bool TakeAnyWord() {
    SkipBlanks();
    const std::size_t start = FPos;
    while (FPos < FCount && IsWordChar(Unit(FPos)))
      ++FPos;
    return FPos > start;
  }

  // "= 'text';" with the entity words of text decoded into value.
  bool TakeStringValue(std::string& value) {
    if (!TakeEquals())
      return false;
    SkipBlanks();
    if (!Take(u'\''))
      return false;
    const std::size_t start = FPos;
    if constexpr (TUnits::kBytes == 1) {
      const void* quote = std::memchr(FBytes + start, '\'', FCount - start);
      if (quote == nullptr)
        return false;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(quote) - FBytes);
      FPos = end + 1;
      value.clear();
      FEntities.AppendRenderedText(value, std::string_view(FBytes + start, end - start), erwDecode);
    } else {
      while (FPos < FCount && Unit(FPos) != u'\'') {
        const char16_t c = Unit(FPos);
        if (c >= 0xD800 && c <= 0xDFFF)
          return false;  // surrogates: the general reader's conversion decides
        ++FPos;
      }
      if (!Take(u'\''))
        return false;
      value.clear();
      FEntities.AppendRenderedText(
          value, Utf16LeToUtf8(std::string_view(FBytes + 2 * start, 2 * (FPos - 1 - start))),
          erwDecode);
    }
    return TakeStop(u';');
  }

  // "= digits;" read as the general reader reads an integer.
  bool TakeIntegerValue(std::int32_t& value) {
    if (!TakeEquals())
      return false;
    SkipBlanks();
    std::string digits;
    if (Take(u'-'))
      digits.push_back('-');
    while (FPos < FCount && Unit(FPos) >= u'0' && Unit(FPos) <= u'9' && digits.size() < 12)
      digits.push_back(static_cast<char>(Unit(FPos++)));
    if (digits.empty() || digits == "-")
      return false;
    value = StrToIntDef(digits, 0);
    return TakeStop(u';');
  }

  // "= name;" with name one of the header types, as written.
  bool TakeTypeValue(TDataHeaderType& value) {
    if (!TakeEquals())
      return false;
    const std::vector<std::string>& names = kDataHeaderTypeInfo.Names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (TakeWord(names[i])) {
        value = static_cast<TDataHeaderType>(i);
        return TakeStop(u';');
      }
    }
    return false;
  }

  bool TakeEquals() {
    SkipBlanks();
    return Take(u'=');
  }

 private:
  char16_t Unit(std::size_t i) const {
    return TUnits::At(FBytes, i);
  }

  const char* FBytes;
  std::size_t FCount;
  std::size_t FPos = 0;
  const TprmEntities& FEntities;  // looked up once for the whole text
};

// The text fields of a header, by the names they are written under.
struct THeaderTextField {
  std::string_view Word;
  void (TStreamDataHeader::*Set)(const std::string&);
};

constexpr THeaderTextField kHeaderTextFields[] = {
    {"Guid", &TStreamDataHeader::SetGuid},
    {"Name", &TStreamDataHeader::SetName},
    {"Data", &TStreamDataHeader::SetData},
};

// The text field whose name comes next, or null (the cursor then has not moved).
template <typename TUnits>
const THeaderTextField* TakeTextField(TVSKCursor<TUnits>& text) {
  for (const THeaderTextField& field : kHeaderTextFields) {
    if (text.TakeWord(field.Word))
      return &field;
  }
  return nullptr;
}

}  // namespace

std::string TStreamData::SaveMessageBytes() {
  std::string text;
  return SaveMessageText(text) ? Utf8ToUtf16Le(text) : SaveToBytes();
}

bool TStreamData::SaveMessageText(std::string& text) {
  if (&Properties() != &TStreamData::Properties())
    return false;
  for (int i = 0; i < Count(); ++i) {
    const TVSKItem* item = GetItem(i);
    if (item == nullptr || typeid(*item) != typeid(TStreamDataHeader))
      return false;
  }
  text.clear();
  text.reserve(64 + FName.size() + FData.size() + static_cast<std::size_t>(Count()) * 160);
  text.append(ClassName());
  text.append(" {\n");
  // The escape table is looked up once for the whole text.
  const TprmEntities& entities = VSKWriterEntities();
  AppendStringLine(text, entities, "  ", "Name", FName);
  AppendStringLine(text, entities, "  ", "Data", FData);
  if (Count() > 0) {
    text.append("  Objects = {\n");
    for (int i = 0; i < Count(); ++i)
      AppendHeader(text, entities, *Item(i));
    text.append("  }\n");
  }
  text.append("}\n");
  SetProfileState(ProfileState() & static_cast<std::uint8_t>(~psChanged));
  return true;
}

bool TStreamData::LoadMessageBytes(std::string_view bytes) {
  // Message texts are nearly always ASCII: then they are read one byte a character.
  std::string units;
  return AssignAsciiUnits(units, bytes) ? LoadMessageUnits(units, true)
                                        : LoadMessageUnits(bytes, false);
}

bool TStreamData::LoadMessageUnits(std::string_view units, bool ascii) {
  // The general reader takes UTF-16LE: ASCII widens to it unit for unit.
  const auto load_generally = [&] {
    if (ascii)
      LoadFromBytes(Utf8ToUtf16Le(units));
    else
      LoadFromBytes(units);
  };
  if (&Properties() != &TStreamData::Properties()) {
    load_generally();
    return false;
  }
  // Read and applied in one pass, as the general reader applies each statement when it meets
  // it; text it does not take is loaded again from the start by the general reader, which
  // clears what was applied so far.
  const auto read = [&](auto text) -> bool {
    if (!text.TakeAnyWord() || !text.TakeStop(u'{'))
      return false;
    std::string value;
    for (;;) {
      if (text.TakeStop(u'}')) {
        text.SkipBlanks();
        return text.AtEnd();
      }
      if (text.TakeWord("Name")) {
        if (!text.TakeStringValue(value))
          return false;
        SetName(value);
      } else if (text.TakeWord("Data")) {
        if (!text.TakeStringValue(value))
          return false;
        SetData(value);
      } else if (text.TakeWord("Objects")) {
        if (!text.TakeEquals() || !text.TakeStop(u'{'))
          return false;
        while (!text.TakeStop(u'}')) {
          if (!text.TakeWord("TStreamDataHeader") || !text.TakeStop(u'{'))
            return false;
          // Null when the name filter or the header bound turns it away: its fields are read
          // and dropped, as the general reader passes over its block.
          TVSKItem* item = CreateItem("TStreamDataHeader", "");
          auto* header = dynamic_cast<TStreamDataHeader*>(item);
          if (item != nullptr && header == nullptr)
            return false;
          while (!text.TakeStop(u'}')) {
            std::int32_t size = 0;
            TDataHeaderType type = dhtString;
            if (const THeaderTextField* field = TakeTextField(text)) {
              if (!text.TakeStringValue(value))
                return false;
              if (header != nullptr)
                (header->*field->Set)(value);
            } else if (text.TakeWord("DataSize")) {
              if (!text.TakeIntegerValue(size))
                return false;
              if (header != nullptr)
                header->SetDataSize(size);
            } else if (text.TakeWord("DataType")) {
              if (!text.TakeTypeValue(type))
                return false;
              if (header != nullptr)
                header->SetDataType(type);
            } else {
              return false;
            }
          }
        }
      } else {
        return false;
      }
    }
  };

  SetProfileState(ProfileState() | psLoading);
  bool direct = false;
  try {
    DoBeforeLoad();
    Clear();
    direct = ascii ? read(TVSKCursor<TAsciiUnits>(units)) : read(TVSKCursor<TUtf16LeUnits>(units));
  } catch (...) {
    SetProfileState(ProfileState() & static_cast<std::uint8_t>(~psLoading));
    DoAfterLoad(true);
    throw;
  }
  SetProfileState(ProfileState() & static_cast<std::uint8_t>(~(psLoading | psChanged)));
  if (!direct) {
    load_generally();
    return false;
  }
  DoAfterLoad(false);
  return true;
}

}  // namespace qm
