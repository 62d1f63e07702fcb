#pragma once

// Prepared statements a connection keeps after their commands close, so that a text it runs
// again is not parsed and planned again. Preparing is most of what a small statement costs the
// server, and SQLite re-prepares a kept statement by itself when the schema changes.
//
// A statement is kept only when its text closed once before (a connection's set-up pragmas and
// one-off statements hold no memory), and only a bounded number of them, each from a text of
// bounded size: what a session holds stays in proportion to what its client sent. Used by the
// connection's thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite/sqlite_owners.h"

namespace qm {

class TSQLiteStatementCache {
 public:
  static constexpr std::size_t kCapacity = 16;
  static constexpr std::size_t kMaxTextBytes = 16 * 1024;

  // The statement kept for exactly `sql`, taken out of the cache; null when there is none.
  TSQLiteStatementOwner Take(std::string_view sql);
  // Takes a statement that has been reset, with no values bound, prepared from `sql`. Keeps it
  // when that text closed before (the least recently kept statement goes when the cache is
  // full); finalizes it otherwise.
  void Keep(std::string_view sql, TSQLiteStatementOwner statement);
  // Finalizes every kept statement (before the database closes) and forgets the texts seen.
  void Clear();
  std::size_t Count() const { return FEntries.size(); }

 private:
  struct TEntry {
    std::string SQL;
    TSQLiteStatementOwner Statement;
  };
  // The entry kept for exactly `sql`, or the end.
  std::vector<TEntry>::iterator Find(std::string_view sql);
  std::vector<TEntry> FEntries;      // least recently kept first
  std::vector<std::uint64_t> FSeen;  // hashes of texts closed once, oldest first
};

}  // namespace qm
