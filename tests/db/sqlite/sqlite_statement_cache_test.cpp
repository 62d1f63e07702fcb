#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite/sqlite_command.h"
#include "db/sqlite/sqlite_fixture.h"

namespace qm::sqlite_test {
namespace {

// A connection keeps the statement of a text that closed twice and hands it to the next
// command that runs the same text. These tests run each text through fresh commands, as the
// session service does for every request.
class SQLiteStatementCacheTest : public SQLiteTest {
 protected:
  // Runs `sql` `times` times, each through a command of its own, and returns the last rows.
  std::vector<std::vector<Variant>> RunAgain(const std::string& sql, int times) {
    std::vector<std::vector<Variant>> rows;
    for (int i = 0; i < times; ++i)
      rows = Rows(sql);
    return rows;
  }

  // The statement a fresh command for `sql` runs on.
  sqlite3_stmt* StatementOf(const std::string& sql) {
    auto command = Command(sql);
    command->Execute();
    return static_cast<TmncSQLiteCommand*>(command.get())->Statment();
  }

  using Rows_t = std::vector<std::vector<Variant>>;
};

TEST_F(SQLiteStatementCacheTest, ATextRunAgainTakesTheKeptStatement) {
  const std::string sql = "select 1 + 1";
  const std::size_t before = connection->Statements().Count();
  RunAgain(sql, 1);
  // Once is not kept: a connection's one-off statements hold no memory.
  EXPECT_EQ(connection->Statements().Count(), before);
  RunAgain(sql, 1);
  EXPECT_EQ(connection->Statements().Count(), before + 1);
  // Two runs in a row take the same statement; a command holding it takes it out.
  sqlite3_stmt* first = StatementOf(sql);
  EXPECT_EQ(StatementOf(sql), first);
  auto holding = Command(sql);
  holding->Execute();
  EXPECT_EQ(connection->Statements().Count(), before);
  // Another command with the same text meanwhile prepares its own.
  EXPECT_NE(StatementOf(sql), static_cast<TmncSQLiteCommand*>(holding.get())->Statment());
  EXPECT_EQ(Scalar(sql), Variant(2));
}

TEST_F(SQLiteStatementCacheTest, EachRunBindsItsOwnValues) {
  Exec("create table t(id integer, name text)");
  Exec("insert into t values(1, 'a'), (2, 'b'), (3, null)");
  const std::string sql = "select name from t where id = ?id";
  for (const auto& [id, name] : std::vector<std::pair<int, Variant>>{
           {1, Variant("a")}, {2, Variant("b")}, {3, Variant::MakeNull()}, {1, Variant("a")}}) {
    auto command = Command(sql);
    command->Param("id")->SetValue(Variant(id));
    ASSERT_TRUE(command->Execute()) << id;
    EXPECT_EQ(command->Field("name")->GetValue(), name) << id;
  }
  // A parameter left without a value reads as null, as in a new statement, not as the value
  // the kept statement had last.
  auto unset = Command(sql);
  EXPECT_FALSE(unset->Execute());
}

TEST_F(SQLiteStatementCacheTest, KeptStatementsFollowSchemaChanges) {
  Exec("create table s(a integer)");
  Exec("insert into s values(1)");
  const std::string sql = "select * from s";
  ASSERT_EQ(RunAgain(sql, 3), (Rows_t{{Variant(1)}}));

  // Another connection on the same file adds a column: the kept statement reads it too.
  transaction->Commit();
  {
    auto other = Open(File("test.sqlite"));
    auto other_transaction = other->CreateTransaction();
    other_transaction->Start();
    other_transaction->Execute("alter table s add column b text default 'x'");
    other_transaction->Commit();
  }
  transaction->Start();
  EXPECT_EQ(RunAgain(sql, 1), (Rows_t{{Variant(1), Variant("x")}}));

  // This connection drops the table: the text fails as a fresh one would, and runs again
  // once the table is back.
  Exec("drop table s");
  EXPECT_EQ(MessageOf([&] { RunAgain(sql, 1); }), "sqlite: no such table: s");
  Exec("create table s(z integer)");
  Exec("insert into s values(7)");
  EXPECT_EQ(RunAgain(sql, 1), (Rows_t{{Variant(7)}}));
}

TEST_F(SQLiteStatementCacheTest, AFailingRunReadsAsFromAFreshStatement) {
  const std::string kNoError = "<no exception>";
  Exec("create table u(id integer primary key)");
  const std::string sql = "insert into u values(?id)";
  auto insert = [&](int id) {
    return MessageOf([&] {
      auto command = Command(sql);
      command->Param("id")->SetValue(Variant(id));
      command->Execute();
    });
  };
  EXPECT_EQ(insert(1), kNoError);
  // Failing on a statement prepared for it (the text closed only once so far).
  const std::string fresh = insert(1);
  EXPECT_NE(fresh.find("UNIQUE constraint failed"), std::string::npos) << fresh;
  EXPECT_EQ(insert(2), kNoError);
  // Failing on the kept statement: the same words, and the statement is not kept again.
  ASSERT_EQ(connection->Statements().Count(), 1u);
  EXPECT_EQ(insert(2), fresh);
  EXPECT_EQ(connection->Statements().Count(), 0u);
  EXPECT_EQ(insert(3), kNoError);
  EXPECT_EQ(Scalar("select count(*) from u"), Variant(3));
}

TEST_F(SQLiteStatementCacheTest, KeepsABoundedNumberAndClosesWithThem) {
  for (int i = 0; i < 3 * static_cast<int>(TSQLiteStatementCache::kCapacity); ++i)
    RunAgain("select " + std::to_string(i), 2);
  EXPECT_EQ(connection->Statements().Count(), TSQLiteStatementCache::kCapacity);
  // A text over the size bound is never kept.
  const std::string long_text =
      "select '" + std::string(TSQLiteStatementCache::kMaxTextBytes, 'x') + "'";
  const std::size_t before = connection->Statements().Count();
  RunAgain(long_text, 3);
  EXPECT_EQ(connection->Statements().Count(), before);

  // The kept statements do not hold the database open: it closes, and opens again empty.
  transaction->Commit();
  connection->Disconnect();
  EXPECT_FALSE(connection->Connected());
  EXPECT_EQ(connection->Statements().Count(), 0u);
  connection->Connect();
  transaction->Start();
  EXPECT_EQ(Scalar("select 5"), Variant(5));
}

}  // namespace
}  // namespace qm::sqlite_test
