/*
 * Keeps a message as an ordered list of named values, with each value held as Base64 of its
 * UTF-16LE text beside a type tag, and converts the list to and from JSON. Typed writes become
 * text in the RegisterHeader overloads and meet in Store, which finds or appends the header; typed
 * reads go through FindHeader and decode on demand. Short lists are scanned, while longer ones use
 * an index that Added, Update and ItemKeyChanged keep or drop and the next lookup rebuilds.
 * TStreamData adds the message name, text and byte block through the virtual hooks for loading,
 * saving and errors. Its cut and name-refused flags stay set until Clear.
 */
#include "protocol/stream_data.h"

#include <cmath>
#include <limits>

#include "support/base64.h"
#include "support/exception.h"
#include "support/number_text.h"
#include "support/text_utils.h"
#include "support/utf16.h"

namespace qm {

// The position of a name is its enum value, so a new type needs its name at the matching place.
// LoadJSON also takes dhtBytes as the highest valid ordinal.
const TEnumTypeInfo kDataHeaderTypeInfo{{"dhtString", "dhtInteger", "dhtCardinal", "dhtBoolean",
                                         "dhtCurrency", "dhtDouble", "dhtDateTime", "dhtBytes"}};

namespace {

// Drops everything that cannot be part of a plain number, so "1 234.50" becomes "1234.50". A plus
// sign goes too, which leaves an exponent's meaning alone: "1E+5" becomes "1E5". A comma is
// dropped and not read as a decimal point: "1,5" becomes "15".
std::string KeepFloatChars(std::string_view text) {
  std::string result;
  for (char c : text) {
    if (c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'E' || c == 'e') {
      result.push_back(c);
    }
  }
  return result;
}

// Reads the list form that BytesText writes, in curly or square brackets or with none. Numbers
// outside 0..255 keep their low eight bits: "{1,300,-1}" gives 1, 44 and 255.
TBytes ParseBytes(const std::string& text) {
  TBytes bytes;
  if (text.empty() || text == "{}" || text == "[]") {
    return bytes;
  }
  std::string_view list = text;
  if (list.front() == '{' || list.front() == '[') {
    // A lone bracket has to be caught here, because size() - 2 is unsigned and would wrap for a
    // length of one.
    list = list.size() >= 2 ? list.substr(1, list.size() - 2) : std::string_view();
  }
  TStrings pieces;
  StrToStrings(list, pieces, ",");
  for (const auto& piece : pieces) {
    std::int64_t whole = 0;
    double number = 0;
    if (TryStrToInt64(piece, whole)) {
      bytes.push_back(static_cast<std::uint8_t>(whole));
    } else if (TryStrToFloat(piece, number) && std::isfinite(number) &&
               std::fabs(number) < 9.2e18) {
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::int64_t>(std::trunc(number))));
    } else {
      // An unreadable piece still takes up a byte, so the bytes after it keep their positions.
      bytes.push_back(0);
    }
  }
  return bytes;
}

// The counterpart of ParseBytes: the bytes 1, 2 and 255 give "{1,2,255}". An empty block gives
// empty text, which ParseBytes reads back as no bytes.
std::string BytesText(const TBytes& bytes) {
  if (bytes.empty()) {
    return {};
  }
  std::string text = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) {
      text += ',';
    }
    text += std::to_string(bytes[i]);
  }
  text += '}';
  return text;
}

// A member of a JSON header object as text: strings as they are, other scalars in their JSON
// form, missing or null as "".
std::string JsonText(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return {};
  }
  if (it->is_string()) {
    return it->get<std::string>();
  }
  // With the replace handler, invalid UTF-8 inside a nested value becomes the replacement
  // character; the default handler would throw.
  return it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A missing member, or one that is not a number, reads as 0; that includes a number written as a
// string. A fraction is truncated toward zero, so 12.7 gives 12, and a float too large for 64 bits
// gives 0.
std::int64_t JsonInteger(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) {
    return 0;
  }
  if (it->is_number_integer()) {
    return it->get<std::int64_t>();
  }
  if (it->is_number_float()) {
    double value = it->get<double>();
    return std::isfinite(value) && std::fabs(value) < 9.2e18 ? static_cast<std::int64_t>(value) : 0;
  }
  return 0;
}

// Walks JSON text without building it, counting values and nesting, and stops as soon as either
// goes over its bound. Parsing the text into a document costs many times its size in small
// objects, so that is done only for text that passes.
class TJsonShape : public nlohmann::json::json_sax_t {
 public:
  TJsonShape(std::int64_t max_values, int max_depth)
      : FMaxValues(max_values), FMaxDepth(max_depth) {}
  // Tells a stop for size from a stop for bad syntax; sax_parse returns false for both, so
  // LoadJSON asks here instead.
  bool TooBig() const { return FTooBig; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(); }
  // Keys are not counted, so a header object with its five members costs six values: the object
  // and five scalars.
  bool key(string_t&) override { return true; }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  // Ends the walk without setting FTooBig. LoadJSON then goes on to the real parse, which discards
  // the same text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  // Returning false makes the parser stop at once. With a bound of 16 the sixteenth value still
  // passes and the seventeenth ends the walk.
  bool Value() {
    if (++FValues > FMaxValues) {
      FTooBig = true;
    }
    return !FTooBig;
  }
  // An object or array uses up both budgets, one level of depth and one value. Close gives back
  // the depth but not the value.
  bool Open() {
    if (++FDepth > FMaxDepth) {
      FTooBig = true;
      return false;
    }
    return Value();
  }
  bool Close() {
    --FDepth;
    return true;
  }

  std::int64_t FMaxValues;
  int FMaxDepth;
  std::int64_t FValues = 0;
  int FDepth = 0;
  bool FTooBig = false;
};

// A message has a handful of headers: up to this many, comparing them costs less than keying an
// index of them.
constexpr int kScannedHeaders = 16;

// Values one header may bring in the JSON form: its object, five members, and some slack.
constexpr std::int64_t kJsonValuesPerHeader = 8;
// Well-formed messages nest three deep (message, "Items", header).
constexpr int kMaxJsonDepth = 32;

}  // namespace

// --- TStreamDataHeader ---

const TPropList& TStreamDataHeader::Properties() const {
  using H = TStreamDataHeader;
  // Built once and shared by all headers. Guid and Name are bound to their setters, so a write
  // through the property list also reaches KeyChanged.
  static const TPropList list = {
      StringProperty<H>("Guid", &H::Guid, &H::SetGuid),
      StringProperty<H>("Name", &H::Name, &H::SetName),
      StringProperty<H>("Data", &H::Data, &H::SetData),
      OrdinalProperty<H, std::int32_t>("DataSize", TTypeKind::tkInteger, &H::DataSize,
                                       &H::SetDataSize),
      OrdinalProperty<H, TDataHeaderType>("DataType", TTypeKind::tkEnumeration, &H::DataType,
                                          &H::SetDataType, &kDataHeaderTypeInfo),
  };
  return list;
}

// A header that is in no list has nothing to notify. That is why new headers can be given their
// Guid and Name before Add without costing the list its index.
void TStreamDataHeader::KeyChanged() {
  // The list's index must forget a header that changes its section or name.
  if (TVSKItems* items = Items()) {
    items->ItemKeyChanged();
  }
}

// Drops the list's index even when the value stays the same. The cost falls on the next lookup in
// a long list, which rebuilds it.
void TStreamDataHeader::SetGuid(const std::string& value) {
  FGuid = value;
  KeyChanged();
}

void TStreamDataHeader::SetName(const std::string& value) {
  FName = value;
  KeyChanged();
}

void TStreamDataHeader::Assign(const TprmCustomProfile& source) {
  if (const auto* header = dynamic_cast<const TStreamDataHeader*>(&source)) {
    // The comparison has to come before the copy, while the old key is still there. Names that
    // differ only in case give the same index key, so the index survives; this keeps
    // RegisterHeaders cheap, since ForceHeader has already matched both names. KeyChanged may run
    // before the new key is stored because it only marks the index stale.
    if (!SameText(FGuid, header->FGuid) || !SameText(FName, header->FName)) {
      KeyChanged();
    }
    FGuid = header->FGuid;
    FName = header->FName;
    FData = header->FData;
    FDataSize = header->FDataSize;
    FDataType = header->FDataType;
  }
}

// "A" becomes the bytes 41 00 and is stored as "QQA=". DataSize is left as it was, just like
// DataType.
void TStreamDataHeader::SetText(std::string_view text) {
  FData = text.empty() ? std::string() : Base64Encode(Utf8ToUtf16Le(text));
}

// Decodes afresh on each call and caches nothing, so code that needs the text repeatedly should
// keep the result.
std::string TStreamDataHeader::AsString() const {
  if (FData.empty()) {
    return {};
  }
  return Utf16LeToUtf8(Base64Decode(FData));
}

std::int32_t TStreamDataHeader::AsInteger() const {
  return StrToIntDef(AsString(), 0);
}

std::uint32_t TStreamDataHeader::AsCardinal() const {
  // Goes through 64 bits because the upper half of the unsigned range, such as 4294967295, does
  // not fit a signed 32-bit integer. Wider values keep their low 32 bits: 4294967296 gives 0.
  return static_cast<std::uint32_t>(StrToInt64Def(AsString(), 0));
}

// Looks at the first character alone, so "True", "yes" and "10" are true, while text with a
// leading blank is false.
bool TStreamDataHeader::AsBoolean() const {
  std::string text = AsString();
  if (text.empty()) {
    return false;
  }
  switch (text[0]) {
    case '1':
    case 'T':
    case 'Y':
    case 't':
    case 'y':
      return true;
    default:
      return false;
  }
}

Currency TStreamDataHeader::AsCurrency() const {
  return Currency{StrToCurrDef(AsString(), 0)};
}

// Stray characters are filtered out before the conversion, so "$1 234.50" reads as 1234.5.
// AsDateTime reads through here too.
double TStreamDataHeader::AsDouble() const {
  return StrToFloatDef(KeepFloatChars(AsString()), 0.0);
}

Variant TStreamDataHeader::Value() const {
  switch (FDataType) {
    case dhtInteger:
      return Variant(AsInteger());
    case dhtCardinal:
      // Held as a 64-bit integer: the unsigned value must not turn negative.
      return Variant(static_cast<std::int64_t>(AsCardinal()));
    case dhtBoolean:
      return Variant(AsBoolean());
    case dhtCurrency:
      return Variant(AsCurrency());
    case dhtDouble:
      return Variant(AsDouble());
    case dhtDateTime:
      return Variant::FromDateTime(AsDateTime());
    case dhtBytes:
      return Variant(ParseBytes(AsString()));
    default: {
      std::string text = AsString();
      // The mark that RegisterHeader stores for a null Variant. The match is exact, and string
      // text equal to it reads back as null as well.
      if (text == "NULL;") {
        return Variant::MakeNull();
      }
      return Variant(std::move(text));
    }
  }
}

// --- TStreamDataHeaders ---

TStreamDataHeader* TStreamDataHeaders::Item(int index) const {
  return static_cast<TStreamDataHeader*>(GetItem(index));
}

std::string TStreamDataHeaders::IndexKey(std::string_view guid, std::string_view name) {
  // The same folding as SameText: ASCII letters only.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string key;
  key.reserve(guid.size() + name.size() + 1);
  for (char c : guid) {
    key.push_back(lower(c));
  }
  // The separator keeps pairs apart that would otherwise run together: "ab" with "c" and "a" with
  // "bc" must give different keys.
  key.push_back('\0');
  for (char c : name) {
    key.push_back(lower(c));
  }
  return key;
}

// Runs with the item already in the list. FAppended is a note to Update: it stays true when the
// index is still right after this insertion, so Update need not drop it.
void TStreamDataHeaders::Added(int index, TVSKItem* item) {
  TVSKItems::Added(index, item);
  // An append keeps the index right by itself: the new header is found only when no earlier
  // one has its section and name.
  FAppended = index == Count() - 1;
  if (Count() <= kScannedHeaders) {
    // Found by a scan (FindHeader); the index is made when the list outgrows that.
    FIndexValid = false;
  } else if (FAppended && FIndexValid) {
    if (auto* header = dynamic_cast<TStreamDataHeader*>(item)) {
      // try_emplace leaves an existing entry alone, so a duplicate appended later does not hide
      // the first header with that key.
      FIndex.try_emplace(IndexKey(header->Guid(), header->Name()), header);
    } else {
      // An item of another class has no key to file, so the note is withdrawn and Update drops the
      // index.
      FAppended = false;
    }
  }
}

// A change that was not a plain append arrives with FAppended false and costs the index. The note
// is cleared after use, so one append excuses one Update.
void TStreamDataHeaders::Update() {
  if (!FAppended) {
    FIndexValid = false;
  }
  FAppended = false;
  TVSKItems::Update();
}

// Counts the headers already in the list, not just those of the current load: with a limit of 100
// and 98 present, two more fit. ForceHeader does not ask here, so headers registered by code are
// not bounded.
bool TStreamDataHeaders::RoomForHeader() {
  if (FMaxHeaders >= 0 && Count() >= FMaxHeaders) {
    FHeadersCut = true;
    return false;
  }
  return true;
}

// The scan and the index must give the same answer: the first header in list order, with ASCII
// case ignored. The list keeps ownership of the result. Although const, a lookup may rebuild the
// index, so two threads cannot share even this call without a lock.
TStreamDataHeader* TStreamDataHeaders::FindHeader(std::string_view guid,
                                                  std::string_view name) const {
  if (Count() <= kScannedHeaders) {
    for (int i = 0; i < Count(); ++i) {
      TStreamDataHeader* header = Item(i);
      if (SameText(header->Name(), name) && SameText(header->Guid(), guid))
        return header;
    }
    return nullptr;
  }
  if (!FIndexValid) {
    FIndex.clear();
    for (int i = 0; i < Count(); ++i) {
      TStreamDataHeader* header = Item(i);
      // Walking from the front with try_emplace lets the first of several duplicates win, as in
      // the scan above; plain assignment would let the last one win.
      FIndex.try_emplace(IndexKey(header->Guid(), header->Name()), header);
    }
    FIndexValid = true;
  }
  auto it = FIndex.find(IndexKey(guid, name));
  return it == FIndex.end() ? nullptr : it->second;
}

TStreamDataHeader* TStreamDataHeaders::ForceHeader(const std::string& guid,
                                                   const std::string& name) {
  if (TStreamDataHeader* header = FindHeader(guid, name)) {
    return header;
  }
  auto header = std::make_unique<TStreamDataHeader>();
  // The key is set before Add because Added files the header in the index under the key it has at
  // that moment.
  header->SetGuid(guid);
  header->SetName(name);
  return Add(std::move(header));
}

// An existing header is overwritten where it stands, keeping its place in the list and its
// DataSize. With duplicates, the first one changes and the rest stay as they are.
TStreamDataHeader* TStreamDataHeaders::Store(const std::string& guid, const std::string& name,
                                             std::string_view text, TDataHeaderType type) {
  TStreamDataHeader* header = ForceHeader(guid, name);
  header->SetText(text);
  header->SetDataType(type);
  return header;
}

TStreamDataHeader* TStreamDataHeaders::RegisterHeader(const std::string& guid,
                                                      const std::string& name,
                                                      const std::string& value) {
  return Store(guid, name, value, dhtString);
}

// Without this overload a string literal would pick the bool one, since C++ prefers the built-in
// pointer-to-bool conversion over building a std::string. A null pointer is stored as empty text.
TStreamDataHeader* TStreamDataHeaders::RegisterHeader(const std::string& guid,
                                                      const std::string& name, const char* value) {
  return Store(guid, name, value == nullptr ? "" : value, dhtString);
}

TStreamDataHeader* TStreamDataHeaders::RegisterHeader(const std::string& guid,
                                                      const std::string& name, std::int32_t value) {
  return Store(guid, name, std::to_string(value), dhtInteger);
}

TStreamDataHeader* TStreamDataHeaders::RegisterHeader(const std::string& guid,
                                                      const std::string& name,
                                                      std::uint32_t value) {
  return Store(guid, name, std::to_string(value), dhtCardinal);
}

TStreamDataHeader* TStreamDataHeaders::RegisterHeader(const std::string& guid,
                                                      const std::string& name, bool value) {
  // AsBoolean needs just the first letter of these words to read them back.
  return Store(guid, name, value ? "True" : "False", dhtBoolean);
}

TStreamDataHeader* TStreamDataHeaders::RegisterHeader(const std::string& guid,
                                                      const std::string& name, Currency value) {
  return Store(guid, name, CurrToStr(value.scaled), dhtCurrency);
}

TStreamDataHeader* TStreamDataHeaders::RegisterHeader(const std::string& guid,
                                                      const std::string& name, double value) {
  return Store(guid, name, FloatToStr(value), dhtDouble);
}

// The wrapper type selects this overload over the double one. The text is made the same way, and
// the dhtDateTime tag alone makes Value return a date.
TStreamDataHeader* TStreamDataHeaders::RegisterHeader(const std::string& guid,
                                                      const std::string& name,
                                                      DateTimeValue value) {
  return Store(guid, name, FloatToStr(value.value), dhtDateTime);
}

// The variant's kind picks both the text form and the type tag, so that Value can rebuild a
// matching kind. Kinds not listed are stored as strings.
TStreamDataHeader* TStreamDataHeaders::RegisterHeader(const std::string& guid,
                                                      const std::string& name,
                                                      const Variant& value) {
  switch (value.Kind()) {
    case VariantKind::kNull:
      return Store(guid, name, "NULL;", dhtString);
    case VariantKind::kDouble:
      return Store(guid, name, FloatToStr(value.ToDouble()), dhtDouble);
    case VariantKind::kSingle:
      // Uses the variant's own text instead of widening first: a single 0.1 widened to double is
      // about 0.10000000149.
      return Store(guid, name, value.ToString(), dhtDouble);
    case VariantKind::kDateTime:
      return Store(guid, name, FloatToStr(value.ToDateTime()), dhtDateTime);
    case VariantKind::kCurrency:
      return Store(guid, name, CurrToStr(value.ToCurrency().scaled), dhtCurrency);
    case VariantKind::kBoolean:
      return Store(guid, name, value.ToBoolean() ? "True" : "False", dhtBoolean);
    case VariantKind::kBytes:
      return Store(guid, name, BytesText(value.ToBytes()), dhtBytes);
    case VariantKind::kInt16:
    case VariantKind::kInt32:
    case VariantKind::kInt64:
      return Store(guid, name, value.ToString(), dhtInteger);
    default:
      return Store(guid, name, value.ToString(), dhtString);
  }
}

// The copy is tagged dhtString whatever the source was, so an integer header holding 5 arrives as
// the string "5". TStreamData::RegisterHeaders uses Assign instead and keeps the type.
TStreamDataHeader* TStreamDataHeaders::RegisterHeader(const TStreamDataHeader& header) {
  // Read first: `header` may be the very header that gets overwritten.
  std::string text = header.AsString();
  return Store(header.Guid(), header.Name(), text, dhtString);
}

// The header is stored before DoError runs, so an override already finds the error text in the
// list. In TStreamData that override also renames the message.
TStreamDataHeader* TStreamDataHeaders::SysError(const std::string& message) {
  TStreamDataHeader* header = RegisterHeader("System", "Error", message);
  DoError(message);
  return header;
}

TStreamDataHeader* TStreamDataHeaders::SysError(std::string_view format,
                                                std::initializer_list<FormatArg> args) {
  return SysError(Format(format, args));
}

// Unlike SysError this does not call DoError, so the message name, and with it IsOK, is
// unaffected.
TStreamDataHeader* TStreamDataHeaders::SysWarning(const std::string& name,
                                                  const std::string& text) {
  return RegisterHeader("Warning", name, text);
}

// Data goes out as decoded text, not in its stored Base64 form; LoadJSON encodes it again. The
// ordered JSON type keeps members in insertion order, so whatever DoSaveJSON adds follows "Items".
nlohmann::ordered_json TStreamDataHeaders::MakeJSON() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (int i = 0; i < Count(); ++i) {
    const TStreamDataHeader* header = Item(i);
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["Guid"] = header->Guid();
    item["Name"] = header->Name();
    item["Data"] = header->AsString();
    item["DataSize"] = header->DataSize();
    item["DataType"] = static_cast<int>(header->DataType());
    items.push_back(std::move(item));
  }
  json["Items"] = std::move(items);
  DoSaveJSON(json);
  return json;
}

// Works in stages: size check, parse, headers, then DoLoadJSON for the rest. Headers already in
// the list stay. If an element of "Items" is not an object, the exception leaves the headers
// before it in place and DoLoadJSON does not run.
void TStreamDataHeaders::LoadJSON(const char* bytes, std::size_t count) {
  if (FMaxHeaders >= 0) {
    // The two extra shares leave room for the outer object, the array and other members even when
    // the limit is 0, which gives 16 values. A limit of 100 gives 8 * 102 = 816.
    TJsonShape shape(kJsonValuesPerHeader * (FMaxHeaders + 2), kMaxJsonDepth);
    nlohmann::json::sax_parse(bytes, bytes + count, &shape, nlohmann::json::input_format_t::json,
                              /*strict=*/true);
    // Text over the bounds loads nothing, not even its first headers, and is reported through
    // HeadersCut.
    if (shape.TooBig()) {
      FHeadersCut = true;
      return;
    }
  }
  nlohmann::ordered_json json =
      nlohmann::ordered_json::parse(bytes, bytes + count, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return;
  }
  if (!json.is_object()) {
    throw EInvalidCast();
  }
  auto items = json.find("Items");
  if (items != json.end() && items->is_array()) {
    for (const auto& element : *items) {
      if (!element.is_object()) {
        throw EInvalidCast();
      }
      if (!RoomForHeader()) {
        // Leaves the loop but not the method, so DoLoadJSON still runs and the headers made so far
        // are kept.
        break;
      }
      auto header = std::make_unique<TStreamDataHeader>();
      header->SetGuid(JsonText(element, "Guid"));
      header->SetName(JsonText(element, "Name"));
      header->SetText(JsonText(element, "Data"));
      std::int64_t size = JsonInteger(element, "DataSize");
      // A size outside the 32-bit range becomes 0, because a bare cast would turn 4294967297 into
      // a plausible 1.
      header->SetDataSize(size < std::numeric_limits<std::int32_t>::min() ||
                                  size > std::numeric_limits<std::int32_t>::max()
                              ? 0
                              : static_cast<std::int32_t>(size));
      std::int64_t type = JsonInteger(element, "DataType");
      // An ordinal outside the enumeration would not survive the VSK form; keep it a string.
      header->SetDataType(type >= dhtString && type <= dhtBytes ? static_cast<TDataHeaderType>(type)
                                                                : dhtString);
      Add(std::move(header));
    }
  }
  // Runs for every JSON object that gets this far, even one without "Items".
  DoLoadJSON(json);
}

std::string TStreamDataHeaders::AsString(std::string_view guid, std::string_view name) const {
  const TStreamDataHeader* header = FindHeader(guid, name);
  return header == nullptr ? std::string() : header->AsString();
}

std::int32_t TStreamDataHeaders::AsInteger(std::string_view guid, std::string_view name) const {
  const TStreamDataHeader* header = FindHeader(guid, name);
  return header == nullptr ? 0 : header->AsInteger();
}

std::uint32_t TStreamDataHeaders::AsCardinal(std::string_view guid, std::string_view name) const {
  const TStreamDataHeader* header = FindHeader(guid, name);
  return header == nullptr ? 0 : header->AsCardinal();
}

bool TStreamDataHeaders::AsBoolean(std::string_view guid, std::string_view name) const {
  const TStreamDataHeader* header = FindHeader(guid, name);
  return header != nullptr && header->AsBoolean();
}

Currency TStreamDataHeaders::AsCurrency(std::string_view guid, std::string_view name) const {
  const TStreamDataHeader* header = FindHeader(guid, name);
  return header == nullptr ? Currency{} : header->AsCurrency();
}

double TStreamDataHeaders::AsDouble(std::string_view guid, std::string_view name) const {
  const TStreamDataHeader* header = FindHeader(guid, name);
  return header == nullptr ? 0.0 : header->AsDouble();
}

TDateTime TStreamDataHeaders::AsDateTime(std::string_view guid, std::string_view name) const {
  return AsDouble(guid, name);
}

// --- TStreamData ---

TStreamData::TStreamData() {
  // Every message starts with these two; their encoded text is made once.
  static const std::string version = Base64Encode(Utf8ToUtf16Le("1.0.0.1"));
  static const std::string compressed = Base64Encode(Utf8ToUtf16Le("False"));
  // The pairs refer to the static strings without copying them, and SetData takes the encoded form
  // as it is, so a new message does no encoding here.
  for (const auto& [name, data] : {std::pair<const char*, const std::string&>{"Version", version},
                                   {"Compressed", compressed}}) {
    TStreamDataHeader* header = ForceHeader("System", name);
    header->SetData(data);
    header->SetDataType(dhtString);
  }
}

const TPropList& TStreamData::Properties() const {
  using D = TStreamData;
  static const TPropList list = {
      StringProperty<D>("Name", &D::Name, &D::SetName),
      StringProperty<D>("Data", &D::Data, &D::SetData),
  };
  return list;
}

// Resetting the flags lets the same object load another message, with the name filter asked again.
// The header limit and the filter itself are settings and survive.
void TStreamData::Clear() {
  TStreamDataHeaders::Clear();
  SetHeadersCut(false);
  FNameChecked = false;
  FNameRefused = false;
  FName.clear();
  FData.clear();
  FBuffer.Clear();
}

void TStreamData::RegisterHeaders(const TStreamDataHeaders* list) {
  if (list == nullptr) {
    return;
  }
  for (int i = 0; i < list->Count(); ++i) {
    const TStreamDataHeader* source = list->Item(i);
    // Assign carries over the stored Base64, DataSize and type unchanged. Duplicates within `list`
    // fall onto one header here, and the last of them wins.
    ForceHeader(source->Guid(), source->Name())->Assign(*source);
  }
}

void TStreamData::EnumHeaders(std::string_view guid, TStreamDataHeaders& list) const {
  // The target is emptied before the source is read, so `list` must not be this message itself.
  list.Clear();
  ForEachHeader(guid, [&list](const TStreamDataHeader& header) {
    auto copy = std::make_unique<TStreamDataHeader>();
    copy->Assign(header);
    list.Add(std::move(copy));
  });
}

// Gives an empty list, not null, when the section has no headers.
std::unique_ptr<TStreamDataHeaders> TStreamData::EnumHeaders(std::string_view guid) const {
  auto list = std::make_unique<TStreamDataHeaders>();
  EnumHeaders(guid, *list);
  return list;
}

// A new or cleared message has an empty name and so is not OK until it is given that name.
bool TStreamData::IsOK() const {
  return SameText(FName, "OK");
}

// The filter is asked once, at the first header, and its answer holds until Clear. It judges the
// name read so far, which is why the name has to precede the headers in the text. Null tells the
// caller that no header was made. A refused name skips RoomForHeader, so HeadersCut keeps its
// meaning of too many headers.
std::unique_ptr<TVSKItem> TStreamData::DoCreateItem(std::string_view /*class_name*/,
                                                    std::string_view /*name*/) {
  if (!FNameChecked) {
    FNameChecked = true;
    FNameRefused = FNameFilter && !FNameFilter(FName);
  }
  if (FNameRefused || !RoomForHeader()) {
    return nullptr;
  }
  return std::make_unique<TStreamDataHeader>();
}

// Replaces whatever name the message had, so IsOK is false after SysError.
void TStreamData::DoError(const std::string& /*message*/) {
  FName = "Error";
}

// An empty buffer writes no member at all, and DoLoadJSON reads the absence back as an empty
// buffer. Name and Data are not part of the JSON form.
void TStreamData::DoSaveJSON(nlohmann::ordered_json& json) const {
  if (FBuffer.Count() > 0) {
    json["Buffer"] = FBuffer.AsBase64();
  }
}

void TStreamData::DoLoadJSON(const nlohmann::ordered_json& json) {
  auto it = json.find("Buffer");
  if (it != json.end() && it->is_string()) {
    FBuffer.SetAsBase64(it->get<std::string>());
  } else {
    // Without this, a message loaded over an earlier one would keep the old bytes when the new
    // text has no "Buffer" string.
    FBuffer.Clear();
  }
}

}  // namespace qm
