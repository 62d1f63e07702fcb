/*
 * Keeps request and connect-failure counts in per-thread shards and adds them up on demand. A
 * thread is tied to one shard at its first count, so writers seldom meet on a lock; Snapshot locks
 * the shards one after another, so its total is not the state at one single instant.
 */
#include "support/metrics.h"

namespace qm {

TServerMetrics& TServerMetrics::Instance() {
  static TServerMetrics instance;
  return instance;
}

TServerMetrics::TShard& TServerMetrics::OwnShard() {
  static std::atomic<std::size_t> next_thread{0};
  thread_local const std::size_t shard = next_thread++ % kShards;
  return FShards[shard];
}

void TServerMetrics::CountRequest(std::string_view Command, std::string_view Outcome,
                                  double Seconds) {
  std::size_t bucket = 0;
  // A duration equal to a bound stays in that bound's bucket: 0.0025 s gives index 1, 0.003 s
  // index 2, and 6 s passes all ten bounds and gives index 10, the last bucket.
  while (bucket < kDurationBounds.size() && Seconds > kDurationBounds[bucket])
    ++bucket;
  try {
    TShard& shard = OwnShard();
    TLockGuard lock(shard.Lock);
    ++shard.Data.Requests[{std::string(Command), std::string(Outcome)}];
    if (Seconds >= 0) {
      ++shard.Data.DurationBuckets[bucket];
      shard.Data.DurationSum += Seconds;
    }
  } catch (...) {
    // A figure lost is better than a request lost.
  }
}

void TServerMetrics::CountConnectFailed(std::string_view Engine) {
  try {
    TShard& shard = OwnShard();
    TLockGuard lock(shard.Lock);
    ++shard.Data.ConnectsFailed[std::string(Engine)];
  } catch (...) {
  }
}

TServerMetrics::TSnapshot TServerMetrics::Snapshot() const {
  TSnapshot total;
  for (const TShard& shard : FShards) {
    TLockGuard lock(shard.Lock);
    for (const auto& [key, count] : shard.Data.Requests)
      total.Requests[key] += count;
    for (std::size_t i = 0; i < total.DurationBuckets.size(); ++i)
      total.DurationBuckets[i] += shard.Data.DurationBuckets[i];
    total.DurationSum += shard.Data.DurationSum;
    for (const auto& [engine, count] : shard.Data.ConnectsFailed)
      total.ConnectsFailed[engine] += count;
  }
  return total;
}

}  // namespace qm
