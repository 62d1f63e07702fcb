#include "support/thread_scratch.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// A lease hands out the slot's string emptied but with its room, so the next message on the
// thread writes into the same memory.
TEST(ThreadScratchTest, LeaseReusesTheSlotsRoom) {
  TThreadScratch::TSlot slot;
  const char* room = nullptr;
  {
    TThreadScratch lease(slot);
    lease.Text().assign(4000, 'a');
    room = lease.Text().data();
  }
  TThreadScratch lease(slot);
  EXPECT_TRUE(lease.Text().empty());
  EXPECT_GE(lease.Text().capacity(), 4000u);
  EXPECT_EQ(lease.Text().data(), room);
}

// A nested lease of the same slot must not hand out the string the outer one is still writing.
TEST(ThreadScratchTest, NestedLeaseGetsAStringOfItsOwn) {
  TThreadScratch::TSlot slot;
  TThreadScratch outer(slot);
  outer.Text() = "outer text";
  {
    TThreadScratch inner(slot);
    EXPECT_NE(&inner.Text(), &outer.Text());
    inner.Text() = "inner text";
  }
  EXPECT_EQ(outer.Text(), "outer text");
  EXPECT_TRUE(slot.InUse);
}

// A thread that once wrote a huge text does not keep its room for ever.
TEST(ThreadScratchTest, LargeRoomIsGivenBack) {
  TThreadScratch::TSlot slot;
  {
    TThreadScratch lease(slot);
    lease.Text().assign(TThreadScratch::kKeptRoom + 1, 'x');
  }
  EXPECT_LE(slot.Text.capacity(), TThreadScratch::kKeptRoom);
  EXPECT_FALSE(slot.InUse);
}

}  // namespace
}  // namespace qm
