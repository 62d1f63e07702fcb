#include "transport/hangup_watch.h"

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qm {

namespace {

// How often the watched descriptors are looked at (ms).
constexpr int kPollInterval = 200;
// Rounds with nothing to watch before the thread sleeps until the next watch (about 5 s).
constexpr int kIdleRounds = 25;
// Every request adds and removes a watch, so the list is split in shards with a lock each:
// requests on different connections then rarely meet on one lock. One lock for all made every
// request of a busy server queue behind any thread preempted while holding it.
constexpr std::size_t kShards = 16;

struct TWatched {
  int Descriptor;
  std::function<void()> OnHangup;
};

// One part of the watched descriptors: a watch lives in the shard its number picks. The lock
// guards the part. A callback runs without it (an interrupt may wait on a network round trip,
// and other watches must not wait for that), but a watch that ends meanwhile waits until its
// callback has returned.
struct alignas(64) TWatchShard {
  std::mutex Lock;
  std::condition_variable Called;
  std::uint64_t Calling = 0;  // the watch whose callback runs, 0 for none
  std::map<std::uint64_t, TWatched> Watched;
};

// The watched descriptors and the thread that polls them. The poll runs without any lock on a
// copy of the lists; an entry that ended during the poll is no longer in its shard afterwards
// and is skipped, so a descriptor number closed and reused meanwhile never reaches a callback
// that is not its own.
class THangupWatcher {
 public:
  static THangupWatcher& Instance() {
    // Never destroyed: a connection thread may still end a watch while the process exits.
    static THangupWatcher* watcher = new THangupWatcher();
    return *watcher;
  }

  std::uint64_t Add(int Descriptor, std::function<void()> OnHangup) {
    const std::uint64_t id = ++FLastID;
    TWatchShard& shard = ShardOf(id);
    {
      std::lock_guard<std::mutex> lock(shard.Lock);
      shard.Watched.emplace(id, TWatched{Descriptor, std::move(OnHangup)});
    }
    std::call_once(FStarted, [this] { std::thread([this] { Run(); }).detach(); });
    // A thread still polling looks at the new entry on its next round; waking it for every
    // short request would cost a thread switch each. Only a thread asleep after a long idle
    // spell is woken. It says it is asleep before it looks at the shards a last time, so either
    // it sees this entry or this sees it asleep.
    if (FAsleep.load()) {
      std::lock_guard<std::mutex> lock(FControlLock);
      FAsleep = false;
      FChanged.notify_one();
    }
    return id;
  }

  void Remove(std::uint64_t ID) {
    TWatchShard& shard = ShardOf(ID);
    std::unique_lock<std::mutex> lock(shard.Lock);
    shard.Called.wait(lock, [&] { return shard.Calling != ID; });
    shard.Watched.erase(ID);
  }

 private:
  THangupWatcher() = default;

  TWatchShard& ShardOf(std::uint64_t ID) { return FShards[ID % kShards]; }

  // The watches of every shard, as ids and poll entries in the same order.
  void Collect(std::vector<std::uint64_t>& ids, std::vector<pollfd>& fds) {
    ids.clear();
    fds.clear();
    for (TWatchShard& shard : FShards) {
      std::lock_guard<std::mutex> lock(shard.Lock);
      for (const auto& [id, watched] : shard.Watched) {
        ids.push_back(id);
        fds.push_back(pollfd{watched.Descriptor, POLLRDHUP, 0});
      }
    }
  }

  // Calls the callback of watch ID once, unless it ended meanwhile.
  void Hangup(std::uint64_t ID) {
    TWatchShard& shard = ShardOf(ID);
    std::unique_lock<std::mutex> lock(shard.Lock);
    auto found = shard.Watched.find(ID);
    if (found == shard.Watched.end())
      return;
    // Once: the entry stays (its owner removes it) but no longer calls.
    std::function<void()> call = std::move(found->second.OnHangup);
    found->second.Descriptor = -1;
    if (!call)
      return;
    shard.Calling = ID;
    lock.unlock();
    call();
    lock.lock();
    shard.Calling = 0;
    shard.Called.notify_all();
  }

  void Run() {
    std::vector<std::uint64_t> ids;
    std::vector<pollfd> fds;
    int idle_rounds = 0;
    for (;;) {
      Collect(ids, fds);
      if (ids.empty()) {
        if (++idle_rounds < kIdleRounds) {
          Pause();
        } else {
          FAsleep = true;
          Collect(ids, fds);
          if (ids.empty()) {
            std::unique_lock<std::mutex> lock(FControlLock);
            FChanged.wait(lock, [this] { return !FAsleep.load(); });
          }
          FAsleep = false;
          idle_rounds = 0;
        }
        continue;
      }
      idle_rounds = 0;
      if (::poll(fds.data(), fds.size(), 0) > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            Hangup(ids[i]);
        }
      }
      Pause();
    }
  }

  void Pause() {
    std::unique_lock<std::mutex> lock(FControlLock);
    FChanged.wait_for(lock, std::chrono::milliseconds(kPollInterval));
  }

  std::array<TWatchShard, kShards> FShards;
  std::atomic<std::uint64_t> FLastID{0};
  std::once_flag FStarted;
  std::mutex FControlLock;  // for the thread's sleep
  std::condition_variable FChanged;
  std::atomic<bool> FAsleep{false};  // the thread waits for Add, not for its next round
};

}  // namespace

THangupWatch::THangupWatch(int Descriptor, std::function<void()> OnHangup) {
  if (Descriptor >= 0)
    FID = THangupWatcher::Instance().Add(Descriptor, std::move(OnHangup));
}

THangupWatch::~THangupWatch() {
  if (FID != 0)
    THangupWatcher::Instance().Remove(FID);
}

}  // namespace qm
