#pragma once

// A string a thread uses again and again for the same step (a message's text on its way to or
// from the wire). Every request passes its text through a few such buffers of a few KiB each:
// past the allocator's per-thread cache, so a fresh one each time costs a trip to the shared
// heap, and with many connection threads that heap memory is cold. Reusing the room keeps them
// off every request.

#include <cstddef>
#include <string>

namespace qm {

class TThreadScratch {
 public:
  // One per use site and thread: `thread_local TThreadScratch::TSlot slot;`.
  struct TSlot {
    std::string Text;
    bool InUse = false;
  };

  // Room above this is given back when the lease ends, so that an idle thread holds little.
  static constexpr std::size_t kKeptRoom = 64 * 1024;

  // Lends the slot's string, emptied. A lease taken while the slot is already lent on this
  // thread gets a string of its own instead.
  explicit TThreadScratch(TSlot& Slot) : FSlot(Slot.InUse ? nullptr : &Slot) {
    if (FSlot != nullptr) {
      FSlot->InUse = true;
      FSlot->Text.clear();
    }
  }
  ~TThreadScratch() {
    if (FSlot == nullptr)
      return;
    if (FSlot->Text.capacity() > kKeptRoom)
      std::string().swap(FSlot->Text);
    FSlot->InUse = false;
  }
  TThreadScratch(const TThreadScratch&) = delete;
  TThreadScratch& operator=(const TThreadScratch&) = delete;

  std::string& Text() { return FSlot != nullptr ? FSlot->Text : FOwn; }

 private:
  TSlot* FSlot;
  std::string FOwn;
};

}  // namespace qm
