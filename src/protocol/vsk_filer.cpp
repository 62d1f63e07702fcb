/*
 * Turns objects into VSK text and back by walking their published properties. Writing goes from
 * WriteRoot through WriteObject to WriteProperties, which recurses into class properties and ends
 * with the registered list filers. Reading is driven by a single TVSKParser that nested calls
 * share: ReadObject takes statements up to the object's close, ApplyStatement finds the property
 * or list filer, and nested blocks call ReadObject again. A nested call must therefore consume its
 * own block exactly, or the levels above it lose their place. The escape table is chosen in Start.
 */
#include "protocol/vsk_filer.h"

#include "protocol/vsk_items.h"
#include "support/exception.h"
#include "support/log.h"
#include "support/number_text.h"
#include "support/text_utils.h"
#include "support/utf16.h"

namespace qm {

namespace {

// The kinds that are compared with the property's declared default. tkInt64 also keeps its value
// in Ord but is left out, because its default is simply 0.
bool IsOrdinalKind(TTypeKind kind) {
  return kind == TTypeKind::tkInteger || kind == TTypeKind::tkChar || kind == TTypeKind::tkWChar ||
         kind == TTypeKind::tkEnumeration || kind == TTypeKind::tkSet;
}

bool IsNeverWritten(TTypeKind kind) {
  return kind == TTypeKind::tkMethod || kind == TTypeKind::tkArray || kind == TTypeKind::tkRecord ||
         kind == TTypeKind::tkDynArray || kind == TTypeKind::tkVariant ||
         kind == TTypeKind::tkInterface;
}

std::string EnumName(const TPropInfo& prop, std::int64_t ordinal) {
  // An ordinal outside the name list, or a property without an enumeration type, is written as its
  // decimal number.
  if (prop.EnumType != nullptr && ordinal >= 0 &&
      ordinal < static_cast<std::int64_t>(prop.EnumType->Names.size())) {
    return prop.EnumType->Names[static_cast<std::size_t>(ordinal)];
  }
  return std::to_string(ordinal);
}

// Names follow ascending bit order: bits = 5 (binary 101) gives the names of ordinals 0 and 2 with
// a comma between them. No bits give an empty text.
std::string SetText(const TPropInfo& prop, std::int64_t bits) {
  std::string text;
  for (int i = 0; i < 64; ++i) {
    if ((bits >> i) & 1) {
      if (!text.empty()) {
        text += ',';
      }
      text += EnumName(prop, i);
    }
  }
  return text;
}

// Surrounding blanks are ignored. An unknown name raises, which costs the caller just the one
// statement being applied.
std::int64_t EnumValue(const TPropInfo& prop, const std::string& identifier) {
  int index = prop.EnumType == nullptr ? -1 : prop.EnumType->IndexOf(Trim(identifier));
  if (index < 0) {
    throw EConvertError("Invalid enumeration value: " + identifier);
  }
  return index;
}

// Drops the '#' that the writer puts before character codes: "#65" becomes "65".
std::string KeepNumberChars(std::string_view text) {
  std::string result;
  for (char c : text) {
    if (c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'E' || c == 'e') {
      result.push_back(c);
    }
  }
  return result;
}

}  // namespace

int TEnumTypeInfo::IndexOf(const std::string& name) const {
  for (std::size_t i = 0; i < Names.size(); ++i) {
    if (SameText(Names[i], name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The result points into `list`, so it is valid only while that list lives unchanged.
const TPropInfo* FindPropInfo(const TPropList& list, const std::string& name) {
  for (const auto& prop : list) {
    if (SameText(prop.Name, name)) {
      return &prop;
    }
  }
  return nullptr;
}

// --- TprmFiler ---

const TprmEntities& TprmFiler::NoEntities() {
  // Empty tables match nothing, so a filer that has not been started passes text through
  // unchanged.
  static const TprmEntities empty;
  return empty;
}

void TprmFiler::Start() {
  if (FActive) {
    throw EprmException("File already opened");
  }
  FActive = true;
  FEntities = &NoEntities();
  InitEntities();
  DoStart();
}

void TprmFiler::Stop() {
  if (!FActive) {
    throw EprmException("File already closed");
  }
  // DoStop still sees the filer as active; the flag falls only after it has returned.
  DoStop();
  FActive = false;
}

void TprmFiler::Process(TprmCustomProfile& data) {
  // Outside the try block: a filer that is already active raises here and is not stopped by this
  // call.
  Start();
  try {
    DoProcess(data);
  } catch (...) {
    Stop();
    throw;
  }
  Stop();
}

namespace {

// The entity tables of a reader and of a writer, single- and multi-line, built once: a filer
// starts for every message, and building them is a share of a small message's cost.
const TprmEntities& VSKEntities(bool MultiLine, bool Writer) {
  static const auto build = [](bool multi_line, bool writer) {
    TprmEntities entities;
    InitVSKEntities(entities, multi_line);
    if (writer) {
      // Braces and semicolons stay as they are inside quotes; only the reader knows their words.
      entities.DeleteName("&obkt&");
      entities.DeleteName("&cbkt&");
      entities.DeleteName("&scln&");
    }
    return entities;
  };
  // Rows go by line mode and columns by role, in the order the return statement indexes them. The
  // static is initialised once even when several threads arrive together, and the tables are only
  // read afterwards.
  static const TprmEntities tables[2][2] = {{build(false, false), build(false, true)},
                                            {build(true, false), build(true, true)}};
  return tables[MultiLine ? 1 : 0][Writer ? 1 : 0];
}

}  // namespace

const TprmEntities& VSKWriterEntities() {
  return VSKEntities(false, true);
}

const TprmEntities& VSKReaderEntities() {
  return VSKEntities(false, false);
}

void TprmFiler::InitEntities() {
  FEntities = &VSKEntities(FMultiLine, false);
}

// --- TVSKWriter ---

void TVSKWriter::InitEntities() {
  FEntities = &VSKEntities(FMultiLine, true);
}

void TVSKWriter::WriteLine(std::initializer_list<std::string_view> pieces) {
  FText.append(FOpenedTags.size() * 2, ' ');
  for (std::string_view piece : pieces) {
    FText.append(piece);
  }
  FText.push_back('\n');
}

void TVSKWriter::CloseTag() {
  if (!FOpenedTags.empty()) {
    FOpenedTags.pop_back();
  }
}

void TVSKWriter::WriteRoot(TprmCustomProfile& instance) {
  // Process has already started the filer; a direct call starts it here, and the filer then stays
  // active until Stop is called.
  if (!Active()) {
    Start();
  }
  WriteObject(instance, true);
}

void TVSKWriter::WriteObject(TprmCustomProfile& instance, bool full) {
  if (full) {
    WriteObjectBegin(instance);
  }
  WriteProperties(instance);
  if (full) {
    WriteObjectEnd(instance);
  }
}

void TVSKWriter::WriteObjectBegin(TprmCustomProfile& instance) {
  std::string name(instance.ClassName());
  // Written before OpenTag, so the class name stands at the outer level and the contents two
  // blanks deeper. WriteObjectEnd closes the tag first to bring the brace back to the same column.
  WriteLine({name, " {"});
  OpenTag(std::move(name));
}

void TVSKWriter::WriteObjectEnd(TprmCustomProfile& /*instance*/) {
  CloseTag();
  WriteLine("}");
}

bool TVSKWriter::IsDefaultValue(const TprmCustomProfile& instance, const TPropInfo& prop) const {
  return IsDefault(prop, prop.Get(instance));
}

bool TVSKWriter::IsDefault(const TPropInfo& prop, const TPropValue& value) {
  if (IsOrdinalKind(prop.Kind)) {
    // Without a declared default an ordinal is written whatever its value, 0 included.
    return prop.Default.has_value() && value.Ord == *prop.Default;
  }
  switch (prop.Kind) {
    case TTypeKind::tkFloat:
      return value.Float == 0;
    case TTypeKind::tkString:
      return value.Str.empty();
    case TTypeKind::tkClass:
      return value.Obj == nullptr;
    case TTypeKind::tkInt64:
      return value.Ord == 0;
    case TTypeKind::tkMethod:
      return false;
    default:
      // Kinds not listed count as default, so WriteProperties leaves them out.
      return true;
  }
}

void TVSKWriter::WriteProperties(TprmCustomProfile& instance) {
  for (const auto& prop : instance.Properties()) {
    if (!prop.Stored || !prop.Get || IsNeverWritten(prop.Kind)) {
      continue;
    }
    // A property without a setter is skipped, as the reader could not assign it. A class property
    // is the exception: the reader fills the object that Get returns.
    if (!prop.Set && prop.Kind != TTypeKind::tkClass) {
      continue;
    }
    const TPropValue value = prop.Get(instance);
    // This also drops null objects, which WriteProperty relies on when it dereferences Obj.
    if (IsDefault(prop, value)) {
      continue;
    }
    WriteProperty(prop, value);
  }
  // List blocks follow the properties in registration order. Nested objects pass through here too,
  // so their lists are written the same way.
  for (const auto& filer : TRttiRegister::Instance().Items()) {
    if (filer.Serves(instance)) {
      filer.Create()->Write(*this, instance);
    }
  }
}

void TVSKWriter::WriteProperty(const TPropInfo& prop, const TPropValue& value) {
  std::string text;
  switch (prop.Kind) {
    case TTypeKind::tkInteger:
    case TTypeKind::tkInt64:
      text = std::to_string(value.Ord);
      break;
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
      text = "#" + std::to_string(value.Ord);
      break;
    case TTypeKind::tkEnumeration:
      text = EnumName(prop, value.Ord);
      break;
    case TTypeKind::tkSet:
      text = SetText(prop, value.Ord);
      break;
    case TTypeKind::tkFloat:
      text = FloatToStr(value.Float);
      break;
    case TTypeKind::tkString:
      // The quotes let the text hold ';' and braces. An inner quote must become a word, or the
      // parser would take it for the closing one: it's is written as 'it&apos&s'.
      WriteLine({prop.Name, " = '", EntityEncode(value.Str), "';"});
      return;
    case TTypeKind::tkClass:
      // Because of the '=', the parser reports this line as ppkProperty with an empty value; only
      // StopChar shows that a block follows.
      WriteLine({prop.Name, " =  { "});
      OpenTag(prop.Name);
      WriteProperties(*value.Obj);
      CloseTag();
      WriteLine("}");
      return;
    default:
      return;
  }
  WriteLine({prop.Name, " = ", text, ";"});
}

// --- TVSKParser ---

namespace {

// Sets `out` to the UTF-8 form of `text` without its leading and trailing blanks, reusing
// out's buffer: statements are nearly all ASCII and short.
void AssignTrimmedUtf8(std::u16string_view text, std::string& out) {
  while (!text.empty() && text.front() <= u' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() <= u' ') {
    text.remove_suffix(1);
  }
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= 0x80) {
      // One character beyond ASCII is enough: the whole text is converted afresh and replaces what
      // was copied so far.
      out = Utf16ToUtf8(text);
      return;
    }
    out[i] = static_cast<char>(text[i]);
  }
}

bool IsStop(char16_t c) {
  return c == u';' || c == u'{' || c == u'}';
}

}  // namespace

bool TVSKParser::Next() {
  const std::size_t n = FText.size();
  while (FPos < n && (FText[FPos] == u'\t' || FText[FPos] == u'\n' || FText[FPos] == u'\r' ||
                      FText[FPos] == u' ')) {
    ++FPos;
  }
  if (FPos >= n) {
    return false;
  }
  const std::size_t start = FPos;
  bool in_quotes = false;
  while (FPos < n) {
    char16_t c = FText[FPos];
    if (c == u'\'') {
      // Stops inside quotes are plain text. A quote that is never closed therefore runs to the end
      // of the input, and the statement is dropped.
      in_quotes = !in_quotes;
    } else if (!in_quotes && IsStop(c)) {
      break;
    }
    ++FPos;
  }
  if (FPos >= n) {
    return false;
  }
  FStopChar = FText[FPos];
  std::u16string_view statement = FText.substr(start, FPos - start);

  FName.clear();
  FValue.clear();
  // The first '=' divides the statement, so Name = 'a=b' gives the name Name and the value 'a=b'.
  // The test comes before the one for '{', which makes "Objects = {" a property and "TItem {" an
  // object.
  if (std::size_t eq = statement.find(u'='); eq != std::u16string_view::npos) {
    FKind = ppkProperty;
    AssignTrimmedUtf8(statement.substr(0, eq), FName);
    AssignTrimmedUtf8(statement.substr(eq + 1), FValue);
  } else if (FStopChar == u'{') {
    FKind = ppkObject;
    if (std::size_t colon = statement.find(u':'); colon != std::u16string_view::npos) {
      AssignTrimmedUtf8(statement.substr(0, colon), FName);
      AssignTrimmedUtf8(statement.substr(colon + 1), FValue);
    } else {
      AssignTrimmedUtf8(statement, FName);
    }
  } else if (FStopChar == u'}') {
    FKind = ppkEOO;
  } else {
    FKind = ppkUnknown;
  }

  ++FPos;
  // Stops directly behind the first are passed over, such as the ';' in "};". Two closes count
  // separately only with something between them, like the writer's line feed.
  while (FPos < n && IsStop(FText[FPos])) {
    ++FPos;
  }
  return true;
}

void TVSKParser::SkipToEOO() {
  // The block's own open line must have been read already. With the statements "B {", "}", "}"
  // ahead, depth goes to 1, back to 0, and the second close returns.
  int depth = 0;
  while (Next()) {
    if (FKind == ppkEOO) {
      if (depth == 0) {
        return;
      }
      --depth;
    } else if (FStopChar == u'{') {
      ++depth;
    }
  }
}

// --- TVSKReader ---

void TVSKReader::ReadRoot(TprmCustomProfile& instance) {
  // The root's open line; its class name plays no part.
  if (!FParser.Next()) {
    return;
  }
  ReadObject(instance);
}

void TVSKReader::ReadObject(TprmCustomProfile& instance) {
  // Kept apart from the parser: applying a statement may read further statements (list
  // blocks).
  std::string name;
  std::string value;
  while (FParser.Next()) {
    if (FParser.Kind() == ppkEOO) {
      return;
    }
    // The swap leaves the parser's StopChar alone, and SetPropertyValue still needs it for this
    // statement.
    FParser.TakeStatement(name, value);
    ApplyStatement(instance, name, value);
  }
}

void TVSKReader::ApplyStatement(TprmCustomProfile& instance, const std::string& name,
                                const std::string& value) {
  try {
    const TPropInfo* prop = FindPropInfo(instance.Properties(), name);
    if (prop == nullptr) {
      std::string block = name;
      // A list block's name may be written in double quotes; they are removed before the lookup.
      if (!block.empty() && block.front() == '"') {
        block.erase(0, 1);
      }
      if (!block.empty() && block.back() == '"') {
        block.pop_back();
      }
      if (const TprmRttiFilerData* filer = TRttiRegister::Instance().Find(block, instance)) {
        filer->Create()->Read(*this, instance, value);
      }
      return;
    }
    if (!prop->Get) {
      return;
    }
    if (!prop->Set) {
      if (prop->Kind == TTypeKind::tkClass) {
        // With no setter the existing object is filled in place, from the statements that follow
        // its open line.
        if (TprmCustomProfile* object = prop->Get(instance).Obj) {
          ReadObject(*object);
        }
      }
      return;
    }
    SetPropertyValue(instance, *prop, value);
  } catch (const Exception&) {
    // Only this statement is given up; ReadObject goes on with the next one.
    WriteLog("invalid property [" + name + "]: " + value);
  }
}

void TVSKReader::SetPropertyValue(TprmCustomProfile& instance, const TPropInfo& prop,
                                  const std::string& text) {
  TPropValue value;
  switch (prop.Kind) {
    case TTypeKind::tkInteger:
      // Text that is no number becomes 0 without a log line, unlike tkInt64 below, which raises.
      value.Ord = StrToIntDef(text, 0);
      break;
    case TTypeKind::tkChar:
    case TTypeKind::tkWChar:
      value.Ord = StrToIntDef(KeepNumberChars(text), 0);
      break;
    case TTypeKind::tkEnumeration:
      value.Ord = EnumValue(prop, text);
      break;
    case TTypeKind::tkSet: {
      std::int64_t bits = 0;
      TStrings parts;
      StrToStrings(text, parts, ",");
      for (const auto& part : parts) {
        // Empty parts are passed over, so the empty text written for a set without members reads
        // back as 0.
        if (!Trim(part).empty()) {
          bits |= std::int64_t{1} << EnumValue(prop, part);
        }
      }
      value.Ord = bits;
      break;
    }
    case TTypeKind::tkFloat:
      if (prop.IsCurrency) {
        std::int64_t scaled = 0;
        if (!TryStrToCurr(text, scaled)) {
          throw EConvertError("'" + text + "' is not a valid floating point value");
        }
        // TryStrToCurr delivers ten-thousandths: a scaled value of 125000 becomes 12.5.
        value.Float = static_cast<double>(scaled) / 10000.0;
      } else if (!TryStrToFloat(text, value.Float)) {
        throw EConvertError("'" + text + "' is not a valid floating point value");
      }
      break;
    case TTypeKind::tkString: {
      std::string_view quoted = text;
      // One quote is taken off each end before decoding, so quotes that come from "&apos&" are
      // kept. Text without an opening quote is decoded as it stands.
      if (!quoted.empty() && quoted.front() == '\'') {
        quoted.remove_prefix(1);
        if (!quoted.empty() && quoted.back() == '\'') {
          quoted.remove_suffix(1);
        }
      }
      value.Str = EntityDecode(quoted);
      break;
    }
    case TTypeKind::tkInt64:
      if (!TryStrToInt64(text, value.Ord)) {
        throw EConvertError("'" + text + "' is not a valid integer value");
      }
      break;
    case TTypeKind::tkClass:
      if (TprmCustomProfile* object = prop.Get(instance).Obj) {
        ReadObject(*object);
      } else if (FParser.StopChar() == u'{') {
        // With no object to fill, the block must still be consumed, or its close would be taken
        // for the end of the object around it.
        FParser.SkipToEOO();
      }
      return;
    default:
      return;
  }
  prop.Set(instance, value);
}

// --- list filers ---

TRttiRegister& TRttiRegister::Instance() {
  static TRttiRegister instance;
  return instance;
}

TRttiRegister::TRttiRegister() {
  // The dynamic_cast makes this filer serve classes derived from TVSKItems as well.
  Register(TprmRttiFilerData{
      "Objects",
      [](const TprmCustomProfile& o) { return dynamic_cast<const TVSKItems*>(&o) != nullptr; },
      [] { return std::make_unique<TVSKItemsObjectsFiler>(); }});
}

const TprmRttiFilerData* TRttiRegister::Find(const std::string& name,
                                             const TprmCustomProfile& instance) const {
  // Registration order decides between several matches. The returned pointer goes into FItems, so
  // a later Register call may invalidate it.
  for (const auto& item : FItems) {
    if (SameText(item.PropertyName, name) && item.Serves(instance)) {
      return &item;
    }
  }
  return nullptr;
}

namespace {

TVSKItems& AsItems(TprmCustomProfile& instance) {
  auto* items = dynamic_cast<TVSKItems*>(&instance);
  if (items == nullptr) {
    throw EprmException("Not support this class");
  }
  return *items;
}

}  // namespace

void TVSKItemsObjectsFiler::Write(TVSKWriter& writer, TprmCustomProfile& instance) {
  TVSKItems& items = AsItems(instance);
  // An empty list leaves no block at all in the text.
  if (items.Count() == 0) {
    return;
  }
  writer.WriteLine("Objects = {");
  writer.OpenTag("Objects");
  for (int i = 0; i < items.Count(); ++i) {
    // The full form opens each item with its class name, which Read needs to create the item
    // again.
    writer.WriteObject(*items.GetItem(i), true);
  }
  writer.CloseTag();
  writer.WriteLine("}");
}

void TVSKItemsObjectsFiler::Read(TVSKReader& reader, TprmCustomProfile& instance,
                                 const std::string& /*value*/) {
  TVSKItems& items = AsItems(instance);
  TVSKParser& parser = reader.Parser();
  // The "Objects" open line has been consumed by the caller. Each round takes one item's open line
  // and ReadObject reads through that item's close, so a close seen here ends the list itself.
  while (parser.Next()) {
    if (parser.Kind() == ppkEOO) {
      return;
    }
    if (TVSKItem* item = items.CreateItem(parser.Name(), "")) {
      reader.ReadObject(*item);
    } else if (parser.StopChar() == u'{') {
      // No item for this class: pass over its block.
      parser.SkipToEOO();
    }
  }
}

}  // namespace qm
