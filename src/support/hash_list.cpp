/*
 * Keeps items in a hash table with chained buckets, keyed by an integer or a string. Each bucket
 * owns its first item and each item owns its successor through FNext, so unlinking means moving
 * those pointers. FLastFind remembers the latest Find result, and FCurrent with FCurrentPos forms
 * the First/Next cursor; Extract and Clear must keep these raw pointers from dangling.
 */
#include "support/hash_list.h"

#include <charconv>

namespace qm {

// The whole text must be a number: an empty string, "12a" or a value beyond 64 bits throws
// EConvertError.
int64_t TprmHashKey::AsInt64() const {
  if (const auto* number = std::get_if<int64_t>(&FValue))
    return *number;
  const std::string& text = std::get<std::string>(FValue);
  int64_t result = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+')
    ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, result);
  if (begin == end || ec != std::errc() || ptr != end)
    throw EConvertError("'" + text + "' is not a valid integer value");
  return result;
}

std::string TprmHashKey::AsString() const {
  if (const auto* number = std::get_if<int64_t>(&FValue))
    return std::to_string(*number);
  return std::get<std::string>(FValue);
}

// Keys of the same kind compare directly, so the strings "5" and "05" differ although each equals
// the integer 5.
bool TprmHashKey::operator==(const TprmHashKey& other) const {
  if (FValue.index() == other.FValue.index())
    return FValue == other.FValue;
  // An integer against a string: equal when the string reads as that integer.
  const TprmHashKey& text = IsInteger() ? other : *this;
  const TprmHashKey& number = IsInteger() ? *this : other;
  try {
    return text.AsInt64() == number.AsInt64();
  } catch (const EConvertError&) {
    return false;
  }
}

TprmHashList::TprmHashList(uint32_t size) : FSize(size) {
  if (size == 0)
    throw EprmException("Size = 0 !");
  Buckets.resize(size);
}

TprmHashList::~TprmHashList() {
  TprmHashList::Clear();
}

// Takes ownership of a non-null item and puts it at the head of its chain. Duplicate keys are
// kept, and Lookup meets the newest first.
TprmHashItem* TprmHashList::Add(std::unique_ptr<TprmHashItem> item) {
  item->FHash = HashOf(item->Key());
  auto& head = Buckets[BucketOfItem(*item)];
  item->FNext = std::move(head);
  head = std::move(item);
  ++FCount;
  DoItemAdded(head.get());
  return head.get();
}

// Writes FLastFind even on a miss, so unlike Lookup it changes the list's state.
TprmHashItem* TprmHashList::Find(const TprmHashKey& key) {
  if (FLastFind != nullptr && FLastFind->Key() == key)
    return FLastFind;
  FLastFind = Lookup(key);
  return FLastFind;
}

TprmHashItem* TprmHashList::Lookup(const TprmHashKey& key) const {
  for (TprmHashItem* item = Buckets[BucketOfKey(key)].get(); item != nullptr; item = item->Next()) {
    if (item->Key() == key)
      return item;
  }
  return nullptr;
}

std::unique_ptr<TprmHashItem> TprmHashList::Extract(const TprmHashKey& key) {
  const uint32_t bucket = BucketOfKey(key);
  TprmHashItem* previous = nullptr;
  // link is the owning pointer that holds the item looked at: a bucket head or an FNext.
  for (std::unique_ptr<TprmHashItem>* link = &Buckets[bucket]; *link != nullptr;
       link = &(*link)->FNext) {
    if ((*link)->Key() == key) {
      // The item leaves its link before its successor moves in, so the rest of the chain stays
      // owned throughout.
      std::unique_ptr<TprmHashItem> item = std::move(*link);
      *link = std::move(item->FNext);
      if (FLastFind == item.get())
        FLastFind = nullptr;
      if (FCurrent == item.get()) {
        // Keep the cursor usable: `Next` continues with the extracted item's successor.
        FCurrent = previous;
        // With the cursor on the head of bucket 3, FCurrentPos is already 4; setting it back to 3
        // lets Next pick up the new head.
        if (previous == nullptr)
          FCurrentPos = bucket;
      }
      --FCount;
      return item;
    }
    previous = link->get();
  }
  return nullptr;
}

bool TprmHashList::Delete(const TprmHashKey& key) {
  return Extract(key) != nullptr;
}

void TprmHashList::Clear() {
  // Unlink chains one item at a time so that a long chain is not freed by deep recursion.
  for (auto& head : Buckets) {
    while (head != nullptr) {
      // Detaching the successor first means the old head is destroyed with an empty FNext.
      std::unique_ptr<TprmHashItem> next = std::move(head->FNext);
      head = std::move(next);
    }
  }
  FLastFind = nullptr;
  FCurrent = nullptr;
  FCurrentPos = 0;
  FCount = 0;
}

// `pos` is the next bucket to scan, already past the one that holds `current`.
TprmHashItem* TprmHashList::NextItem(uint32_t& pos, TprmHashItem* current) const {
  if (current != nullptr && current->Next() != nullptr)
    return current->Next();
  while (pos < FSize) {
    TprmHashItem* head = Buckets[pos].get();
    ++pos;
    if (head != nullptr)
      return head;
  }
  return nullptr;
}

std::unique_ptr<TprmHashItems> TprmHashList::EnumItems() const {
  auto items = std::make_unique<TprmHashItems>();
  Process([&items](TprmHashItem& item) { items->Add(&item); });
  return items;
}

// Uses its own position, leaving the First/Next cursor alone. `proc` must not destroy its item,
// whose successor is read afterwards.
void TprmHashList::Process(const std::function<void(TprmHashItem& item)>& proc) const {
  uint32_t pos = 0;
  for (TprmHashItem* item = NextItem(pos, nullptr); item != nullptr; item = NextItem(pos, item))
    proc(*item);
}

void TprmHashList::First() {
  FCurrent = nullptr;
  FCurrentPos = 0;
  Next();
}

// Past the end FCurrent stays null, since FCurrentPos has reached FSize.
void TprmHashList::Next() {
  FCurrent = NextItem(FCurrentPos, FCurrent);
}

}  // namespace qm
