/*
 * Translates text to and from escape words through an ordered list of entries. Every change to the
 * list is carried into two lookup tables, one for each direction, which hold entry positions and
 * the bytes that can start a match. Rendering jumps from one possible start to the next, tries the
 * entries there in table order, and copies the untouched stretches between matches as whole runs.
 * InitVSKEntities supplies the standard entries.
 */
#include "protocol/vsk_entities.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qm {

void TprmEntities::Add(std::string name, std::string value, unsigned way) {
  FList.push_back(TprmEntity{std::move(name), std::move(value), way});
  AddToTables(FList.size() - 1);
}

void TprmEntities::Clear() {
  FList.clear();
  RebuildTables();
}

void TprmEntities::AddToTables(std::size_t index) {
  const TprmEntity& e = FList[index];
  for (TprmEntityWay way : {erwEncode, erwDecode}) {
    const std::string& source = way == erwEncode ? e.Value : e.Name;
    // An empty source would match at any position and move the scan on by nothing, so it never
    // enters a table.
    if ((e.Way & way) == 0 || source.empty()) {
      continue;
    }
    TWayTable& table = way == erwEncode ? FEncode : FDecode;
    table.Entries.push_back(index);
    if (!table.Starts[static_cast<unsigned char>(source[0])])
      table.StartChars.push_back(source[0]);
    table.Starts[static_cast<unsigned char>(source[0])] = true;
  }
}

void TprmEntities::RebuildTables() {
  for (TWayTable* table : {&FEncode, &FDecode}) {
    table->Entries.clear();
    table->Starts.fill(false);
    table->StartChars.clear();
  }
  for (std::size_t i = 0; i < FList.size(); ++i) {
    AddToTables(i);
  }
}

void TprmEntities::DeleteName(std::string_view name) {
  auto it =
      std::find_if(FList.begin(), FList.end(), [&](const TprmEntity& e) { return e.Name == name; });
  if (it != FList.end()) {
    // Erasing shifts the later entries down by one, which makes the stored indexes stale; hence
    // the full rebuild.
    FList.erase(it);
    RebuildTables();
  }
}

const TprmEntity* TprmEntities::Find(std::string_view name) const {
  for (const auto& e : FList) {
    if (e.Name == name) {
      return &e;
    }
  }
  return nullptr;
}

std::string TprmEntities::RenderText(std::string_view text, TprmEntityWay way) const {
  std::string result;
  AppendRenderedText(result, text, way);
  return result;
}

std::size_t TprmEntities::FindStart(const TWayTable& table, std::string_view text,
                                    std::size_t from) {
  if (from >= text.size())
    return text.size();
  // Reading has one such byte ('&'): the C library's scan is many bytes a step.
  if (table.StartChars.size() == 1) {
    const void* found = std::memchr(text.data() + from, table.StartChars[0], text.size() - from);
    return found == nullptr
               ? text.size()
               : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
  }
  return static_cast<std::size_t>(
      std::find_if(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                   [&table](char c) { return table.Starts[static_cast<unsigned char>(c)]; }) -
      text.begin());
}

void TprmEntities::AppendRenderedText(std::string& out, std::string_view text,
                                      TprmEntityWay way) const {
  const TWayTable& table = Table(way);
  std::size_t pos = FindStart(table, text, 0);
  if (pos == text.size()) {
    out.append(text);  // most texts: nothing that could start an entity
    return;
  }
  out.reserve(out.size() + text.size());
  std::size_t plain = 0;  // start of the bytes not yet copied
  while (pos < text.size()) {
    if (!table.Starts[static_cast<unsigned char>(text[pos])]) {
      pos = FindStart(table, text, pos);
      continue;
    }
    bool matched = false;
    for (std::size_t index : table.Entries) {
      const TprmEntity& e = FList[index];
      const std::string_view source = way == erwEncode ? e.Value : e.Name;
      if (text.compare(pos, source.size(), source) == 0) {
        // Decoding "a&apos&b" matches at 1, copies "a", adds "'" and goes on at 7; the "b" is left
        // for the final append.
        out.append(text.substr(plain, pos - plain));
        out.append(way == erwEncode ? e.Name : e.Value);
        pos += source.size();
        plain = pos;
        matched = true;
        break;
      }
    }
    if (!matched) {
      // A start byte that begins no entry, such as a lone '&' when decoding, stays in the plain
      // run.
      ++pos;
    }
  }
  out.append(text.substr(plain));
}

void InitVSKEntities(TprmEntities& entities, bool multi_line) {
  // Escaping '&' itself keeps literal entity words intact: the text "&apos&" becomes
  // "&and&apos&and&" and decodes back to "&apos&".
  entities.Add("&and&", "&");
  entities.Add("&apos&", "'");
  if (!multi_line) {
    // The pair comes before its single characters, so "\r\n" becomes one word instead of two. "\n"
    // is written as "&ueof&", the earlier of its two entries; "&eol&" takes effect only when
    // decoding.
    entities.Add("&weof&", "\r\n");
    entities.Add("&ueof&", "\n");
    entities.Add("&eol&", "\n");
    entities.Add("&meol&", "\r");
  }
  entities.Add("&null&", std::string(1, '\0'));
  entities.Add("&obkt&", "{");
  entities.Add("&cbkt&", "}");
  entities.Add("&scln&", ";");
}

}  // namespace qm
