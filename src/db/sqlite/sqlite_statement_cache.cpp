#include "db/sqlite/sqlite_statement_cache.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace qm {

std::vector<TSQLiteStatementCache::TEntry>::iterator TSQLiteStatementCache::Find(
    std::string_view sql) {
  return std::find_if(FEntries.begin(), FEntries.end(),
                      [sql](const TEntry& entry) { return entry.SQL == sql; });
}

TSQLiteStatementOwner TSQLiteStatementCache::Take(std::string_view sql) {
  const auto found = Find(sql);
  if (found == FEntries.end())
    return nullptr;
  TSQLiteStatementOwner statement = std::move(found->Statement);
  FEntries.erase(found);
  return statement;
}

void TSQLiteStatementCache::Keep(std::string_view sql, TSQLiteStatementOwner statement) {
  if (!statement || sql.empty() || sql.size() > kMaxTextBytes)
    return;  // finalized here
  // A text is kept the second time it closes: the first time only its hash is noted.
  const std::uint64_t hash = std::hash<std::string_view>{}(sql);
  const auto seen = std::find(FSeen.begin(), FSeen.end(), hash);
  if (seen == FSeen.end()) {
    if (FSeen.size() == kCapacity)
      FSeen.erase(FSeen.begin());
    FSeen.push_back(hash);
    return;
  }
  // The same text already kept (two commands ran it at once): the newer statement stays.
  const auto same = Find(sql);
  if (same != FEntries.end())
    FEntries.erase(same);
  else if (FEntries.size() == kCapacity)
    FEntries.erase(FEntries.begin());
  FEntries.push_back(TEntry{std::string(sql), std::move(statement)});
}

void TSQLiteStatementCache::Clear() {
  FEntries.clear();
  FSeen.clear();
}

}  // namespace qm
