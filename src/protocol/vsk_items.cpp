/*
 * Converts an object to VSK text and back, and keeps ordered lists of such objects. Every save
 * goes through SaveToString and every load that reads text through LoadFromUtf16; both run a filer
 * between a before hook and an after hook and mark the phase in FProfileState. The list part holds
 * raw pointers: an item that leaves is freed or only unlinked, depending on FOwnsObjects. Update
 * follows a change to the list, so a derived class can refresh whatever depends on its order.
 */
#include "protocol/vsk_items.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "protocol/vsk_filer.h"
#include "support/buffer.h"
#include "support/exception.h"
#include "support/utf16.h"

namespace qm {

namespace {

// The division drops an odd last byte: 5 bytes give 2 units. A little-endian host already stores
// units in wire order, so one copy is enough there.
std::u16string Utf16FromLeBytes(std::string_view bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(char16_t));
    return text;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = Utf16LeUnit(bytes.data(), i);
  }
  return text;
}

void WriteWholeFile(const std::string& file_name, std::string_view bytes) {
  std::ofstream file(file_name, std::ios::binary | std::ios::trunc);
  if (!file) {
    throw EprmException("Cannot create file \"" + file_name + "\"");
  }
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) {
    throw EprmException("Cannot write file \"" + file_name + "\"");
  }
}

}  // namespace

// --- TprmCustomProfile ---

const TPropList& TprmCustomProfile::Properties() const {
  // Static because the caller gets a reference that must outlive the call.
  static const TPropList empty;
  return empty;
}

// psChanged is dropped only once the text is complete, so a failed save keeps the object marked as
// changed. On both paths psSaving goes before DoAfterSave, so the hook sees the save as finished.
std::string TprmCustomProfile::SaveToString() {
  FProfileState |= psSaving;
  std::string text;
  try {
    DoBeforeSave();
    TVSKWriter writer;
    PrepareFiler(writer);
    writer.Process(*this);
    text = writer.TakeText();
    // The operator ~ widens to int, hence the cast back. State 5 (changed and saving) becomes 4
    // here, and 0 once psSaving is dropped too.
    FProfileState &= static_cast<std::uint8_t>(~psChanged);
  } catch (...) {
    FProfileState &= static_cast<std::uint8_t>(~psSaving);
    DoAfterSave(true);
    throw;
  }
  FProfileState &= static_cast<std::uint8_t>(~psSaving);
  DoAfterSave(false);
  return text;
}

std::string TprmCustomProfile::SaveToBytes() {
  return Utf8ToUtf16Le(SaveToString());
}

void TprmCustomProfile::LoadFromUtf16(std::u16string_view text) {
  FProfileState |= psLoading;
  try {
    DoBeforeLoad();
    // Whatever Clear resets is gone before the reader starts, so a load that fails midway does not
    // bring the earlier content back.
    Clear();
    TVSKReader reader(text);
    PrepareFiler(reader);
    reader.Process(*this);
    // Also drops a change mark set while the object was being filled.
    FProfileState &= static_cast<std::uint8_t>(~psChanged);
  } catch (...) {
    FProfileState &= static_cast<std::uint8_t>(~psLoading);
    DoAfterLoad(true);
    throw;
  }
  FProfileState &= static_cast<std::uint8_t>(~psLoading);
  DoAfterLoad(false);
}

void TprmCustomProfile::LoadFromBytes(std::string_view bytes) {
  LoadFromUtf16(Utf16FromLeBytes(bytes));
}

void TprmCustomProfile::SaveToStream(TStream& stream) {
  std::string bytes = SaveToBytes();
  stream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

void TprmCustomProfile::LoadFromStream(TStream& stream) {
  // The whole stream is collected before decoding, because a chunk may end in the middle of a
  // two-byte unit.
  std::string bytes;
  char chunk[8192];
  for (;;) {
    std::int64_t got = stream.Read(chunk, sizeof(chunk));
    if (got <= 0) {
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  LoadFromBytes(bytes);
}

void TprmCustomProfile::LoadFromString(std::string_view text) {
  // Only this entry point has the guard: empty bytes or an empty stream still reach LoadFromUtf16,
  // which clears the object.
  if (!text.empty()) {
    LoadFromUtf16(Utf8ToUtf16(text));
  }
}

void TprmCustomProfile::LoadFromFile(const std::string& file_name) {
  if (!std::filesystem::exists(file_name)) {
    return;
  }
  std::ifstream file(file_name, std::ios::binary);
  if (!file) {
    throw EprmException("Cannot open file \"" + file_name + "\"");
  }
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  LoadFromBytes(bytes);
}

// A missing file makes LoadFromFile return normally, so the content stays in that case; only an
// exception leads to Clear.
void TprmCustomProfile::SafeLoadFromFile(const std::string& file_name) {
  try {
    LoadFromFile(file_name);
  } catch (const std::exception&) {
    Clear();
  }
}

void TprmCustomProfile::SaveToFile(const std::string& file_name) {
  // The text is built before the file is opened, so a failing save does not truncate an existing
  // file.
  WriteWholeFile(file_name, SaveToBytes());
}

void TprmCustomProfile::CompressToFile(const std::string& file_name) {
  std::string compressed = ZCompress(SaveToBytes());
  WriteWholeFile(file_name, compressed);
}

// --- TVSKItem ---

int TVSKItem::ItemIndex() const {
  return FItems == nullptr ? -1 : FItems->IndexOf(this);
}

void TVSKItem::SetItemIndex(int index) {
  if (FItems != nullptr) {
    FItems->Move(FItems->IndexOf(this), index);
  }
}

// --- TVSKItems ---

TVSKItems::~TVSKItems() {
  for (TVSKItem* item : FList) {
    if (FOwnsObjects) {
      FreeItem(item);
    } else {
      Detach(item);
    }
  }
}

// Frees the item at the end of the scope through its virtual destructor; null does nothing.
void TVSKItems::FreeItem(TVSKItem* item) {
  std::unique_ptr<TVSKItem> owned(item);
}

// The comparison with this leaves alone an item whose link already names another list.
void TVSKItems::Detach(TVSKItem* item) {
  // An item that leaves the list must not point at it any more (the list may go first).
  if (item != nullptr && item->FItems == this) {
    item->FItems = nullptr;
  }
}

void TVSKItems::CheckOwning() const {
  if (!FOwnsObjects) {
    throw EprmException("List does not own its items");
  }
}

TVSKItem* TVSKItems::GetItem(int index) const {
  // A negative index turns into a huge unsigned value (-1 into the largest size_t), so at()
  // rejects it as well.
  return FList.at(static_cast<std::size_t>(index));
}

void TVSKItems::SetItem(int index, TVSKItem* item) {
  TVSKItem*& slot = FList.at(static_cast<std::size_t>(index));
  // Without this check an owning list would free the very item it has just stored.
  if (slot == item) {
    return;
  }
  TVSKItem* old = slot;
  slot = item;
  if (FOwnsObjects) {
    FreeItem(old);
  } else {
    Detach(old);
  }
  Update();
}

int TVSKItems::Add(TVSKItem* item) {
  // A message holds a handful of headers: room for eight at once instead of growing through
  // one, two and four.
  if (FList.capacity() == 0)
    FList.reserve(8);
  FList.push_back(item);
  int index = Count() - 1;
  Added(index, item);
  Update();
  return index;
}

void TVSKItems::Insert(int index, TVSKItem* item) {
  // An index equal to Count() is allowed and appends.
  if (index < 0 || index > Count()) {
    throw std::out_of_range("List index out of bounds");
  }
  FList.insert(FList.begin() + index, item);
  Added(index, item);
  Update();
}

// Sets the link that ItemIndex and SetItemIndex rely on, so an override has to call this one.
void TVSKItems::Added(int /*index*/, TVSKItem* item) {
  item->FItems = this;
}

void TVSKItems::Delete(int index) {
  TVSKItem* item = FList.at(static_cast<std::size_t>(index));
  // The item leaves the list before it is freed, so its destructor cannot find a dying entry
  // there. The range was already checked by at() above; erase checks nothing.
  FList.erase(FList.begin() + index);
  if (FOwnsObjects) {
    FreeItem(item);
  } else {
    Detach(item);
  }
  Deleted(index);
  Update();
}

int TVSKItems::Remove(TVSKItem* item) {
  int index = IndexOf(item);
  if (index >= 0) {
    Delete(index);
  }
  return index;
}

TVSKItem* TVSKItems::Extract(TVSKItem* item) {
  int index = IndexOf(item);
  if (index < 0) {
    return nullptr;
  }
  FList.erase(FList.begin() + index);
  Detach(item);
  Update();
  return item;
}

// new_index is the position in the finished list: with A B C D, Move(0, 2) leaves B C D after the
// erase and gives B C A D. Both indexes are checked before the erase, so a bad one leaves the list
// intact.
void TVSKItems::Move(int cur_index, int new_index) {
  if (cur_index == new_index) {
    return;
  }
  TVSKItem* item = FList.at(static_cast<std::size_t>(cur_index));
  if (new_index < 0 || new_index >= Count()) {
    throw std::out_of_range("List index out of bounds");
  }
  FList.erase(FList.begin() + cur_index);
  FList.insert(FList.begin() + new_index, item);
  Update();
}

void TVSKItems::Exchange(int index1, int index2) {
  std::swap(FList.at(static_cast<std::size_t>(index1)), FList.at(static_cast<std::size_t>(index2)));
  Update();
}

// A negative result puts the first argument ahead. Items that compare equal may end up in any
// order, and compare must be consistent, as std::sort requires.
void TVSKItems::Sort(const std::function<int(const TVSKItem*, const TVSKItem*)>& compare) {
  std::sort(FList.begin(), FList.end(),
            [&](const TVSKItem* a, const TVSKItem* b) { return compare(a, b) < 0; });
  Update();
}

int TVSKItems::IndexOf(const TVSKItem* item) const {
  auto it = std::find(FList.begin(), FList.end(), item);
  return it == FList.end() ? -1 : static_cast<int>(it - FList.begin());
}

TVSKItem* TVSKItems::CreateItem(std::string_view class_name, std::string_view name) {
  std::unique_ptr<TVSKItem> item = DoCreateItem(class_name, name);
  if (!item) {
    return nullptr;
  }
  // The move selects the unique_ptr overload of Add, which raises for a list that does not own its
  // items; the pointer then still frees the new item.
  return Add(std::move(item));
}

void TVSKItems::Clear() {
  std::vector<TVSKItem*> items;
  // The swap empties the list first, so a destructor that looks at it sees no half-freed entries.
  items.swap(FList);
  for (TVSKItem* item : items) {
    if (FOwnsObjects) {
      FreeItem(item);
    } else {
      Detach(item);
    }
  }
  Update();
  TVSKItem::Clear();
}

}  // namespace qm
