/*
 * Exercises connections, transactions, commands, dispatchers and reconnection against a fake
 * engine that records what reaches it as text events. Most checks therefore compare the ordered
 * event list, filtered by kind, with the calls a real driver would have received. Control runs
 * from a command through its transaction to the connection and then to the engine. The tests also
 * destroy these objects in different orders to show that the survivors are detached. Error cases
 * compare the full message text, so rewording a message breaks them.
 */
#include "db/connections.h"

#include <gtest/gtest.h>

#include "common/message_of.h"
#include "db/dispatchers.h"
#include "db/fake_engine_fixture.h"

namespace qm {
namespace {

using fake::FakeCommand;
using fake::FakeConnection;
using fake::FakeEngine;
using fake::FakeResult;
using fake::FakeSession;
using Events = std::vector<std::string>;

using qm::testing::MessageOf;

// The three sets differ in how a nested Start is treated. With ccMultiTransaction each Start
// reaches the engine, without it the connection counts starts over one engine transaction, and
// ccStrict makes wrong state changes raise.
const TmncCapabilities kMultiple{ccSQL, ccTransaction, ccMultiTransaction};
const TmncCapabilities kEmulated{ccSQL, ccTransaction};
const TmncCapabilities kStrictMultiple{ccSQL, ccTransaction, ccMultiTransaction, ccStrict};

// Columns come first, then the rows. The second row holds a null name, so tests can see how a null
// is read, for example as "" through AsString.
FakeResult TwoRows() {
  return FakeResult{{{"id", dtInteger}, {"name", dtString}},
                    {{Variant(1), Variant("a")}, {Variant(2), Variant::MakeNull()}}};
}

// ---- Connection ----

TEST(ConnectionTest, ConnectAndDisconnectFireHooksOnlyOnRealChange) {
  FakeEngine engine;
  FakeConnection conn(engine);
  int connected = 0, disconnected = 0;
  conn.SetOnConnected([&](TmncConnection&) { ++connected; });
  conn.SetOnDisconnected([&](TmncConnection&) { ++disconnected; });

  conn.SetConnected(true);
  conn.SetConnected(true);  // unchanged: nothing
  EXPECT_EQ(engine.Count("connect"), 1);
  EXPECT_EQ(connected, 1);
  // Connect raises on an open connection, while SetConnected(true) above passes silently.
  // Disconnect is just as strict on a closed one.
  EXPECT_EQ(MessageOf([&] { conn.Connect(); }), "Connection is connected");

  conn.Disconnect();
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(MessageOf([&] { conn.Disconnect(); }), "Connection is not connected");

  // The attempt still reaches the engine, so its connect count rises to 2, but the hook depends on
  // the resulting state and its counter stays at 1.
  conn.refuse_connect = true;
  conn.Connect();  // the engine stayed closed: no event
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(engine.Count("connect"), 2);
}

// Settings are frozen while connected, including the parameter list handed out by Params(), so
// holding a reference to that list gives no way round the guard. A refused change must leave the
// old value in place.
TEST(ConnectionTest, SettingsCannotChangeWhileConnected) {
  FakeEngine engine;
  FakeConnection conn(engine);
  conn.SetHost("db.local");
  conn.Params().SetValues("Port", "5433");
  EXPECT_TRUE(conn.ParamsChanged());
  conn.Connect();
  const char* msg = "Connection is connected";
  EXPECT_EQ(MessageOf([&] { conn.SetHost("x"); }), msg);
  EXPECT_EQ(MessageOf([&] { conn.SetPassword("x"); }), msg);
  EXPECT_EQ(MessageOf([&] { conn.Params().Add("a=b"); }), msg);
  EXPECT_EQ(MessageOf([&] { conn.Params().Clear(); }), msg);
  EXPECT_EQ(conn.Host(), "db.local");
  // Stored as "Port" and read as "port": parameter names ignore case.
  EXPECT_EQ(conn.Params().Values("port"), "5433");
  EXPECT_EQ(MessageOf([&] { conn.CheckDisconnected(); }), msg);
  // Passes by not raising; there is no value to compare.
  conn.CheckConnected();
}

// Either source is enough: the mode turns strictness on for a connection whose capabilities lack
// it, and ccStrict does so with no mode set.
TEST(ConnectionTest, StrictnessComesFromModeOrCapabilities) {
  FakeEngine engine;
  FakeConnection plain(engine, kMultiple);
  EXPECT_FALSE(plain.IsStrict());
  plain.SetMode({mcmStrict});
  EXPECT_TRUE(plain.IsStrict());
  FakeConnection strict(engine, kStrictMultiple);
  EXPECT_TRUE(strict.IsStrict());
}

TEST(ConnectionTest, DirectExecuteOnlyWhenConnectedAndDefaultRefuses) {
  FakeEngine engine;
  FakeConnection conn(engine);
  // Execute on a closed connection does nothing and raises nothing, so a caller gets no sign that
  // the statement was dropped.
  conn.Execute("vacuum");
  EXPECT_TRUE(engine.events.empty());
  conn.Connect();
  // The arguments are formatted into the text before it is sent: 5 and "x" give "select 5, x",
  // with no quotes added around the string.
  conn.Execute("select %d, %s", {5, "x"});
  EXPECT_EQ(engine.events.back(), "direct select 5, x");

  // Routes the call back to the base class, whose DirectExecute refuses and puts the engine's
  // name, "Fake", into the message.
  struct NoDirect : FakeConnection {
    using FakeConnection::FakeConnection;
    void DirectExecute(const std::string& sql) override { TmncSQLConnection::DirectExecute(sql); }
  } nodirect(engine);
  nodirect.Connect();
  EXPECT_EQ(MessageOf([&] { nodirect.Execute("x"); }), "Execute is not suported in Fake");
}

TEST(ConnectionTest, CloneCopiesServerInfoAndNeverRaises) {
  FakeEngine engine;
  FakeConnection conn(engine);
  conn.SetHost("h");
  conn.SetPort("1");
  conn.SetUserName("u");
  conn.SetPassword("p");
  conn.SetResource("main");
  // The first argument replaces the resource "main"; the other server settings are copied. The
  // false keeps the clone closed.
  auto clone = conn.Clone("other", false);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Resource(), "other");
  EXPECT_EQ(clone->Host(), "h");
  EXPECT_EQ(clone->Port(), "1");
  EXPECT_EQ(clone->UserName(), "u");
  EXPECT_EQ(clone->Password(), "p");
  EXPECT_FALSE(clone->Connected());

  // CreateSameClass is overridden along with DoConnect so that the clone is of this class too and
  // its connect throws.
  struct FailingConnect : FakeConnection {
    using FakeConnection::FakeConnection;
    void DoConnect() override { throw EmncException("refused"); }
    std::unique_ptr<TmncSQLConnection> CreateSameClass() const override {
      return std::make_unique<FailingConnect>(engine);
    }
  } failing(engine);
  // The failure to connect is reported as a null pointer instead of an exception, so callers must
  // test the result.
  EXPECT_EQ(failing.Clone(true), nullptr);

  // The clone is opened, used and closed within this one call, while conn itself was never
  // connected. The failing clone above adds no connect event, because its DoConnect throws before
  // anything is recorded.
  conn.CloneExecute("other", "create table t");
  EXPECT_EQ(engine.Only({"connect", "direct", "disconnect"}),
            (Events{"connect", "direct create table t", "disconnect"}));
}

TEST(ConnectionTest, NextIDReadsTheFirstFieldOrZero) {
  FakeEngine engine;
  FakeConnection conn(engine);
  conn.Connect();
  EXPECT_EQ(conn.NextID("gen"), 0);  // no sequence support
  EXPECT_TRUE(engine.Only({"prepare", "execute"}).empty());
  conn.has_sequences = true;
  // Results are looked up by statement text. The name "gen" and the step 5 make "next gen 5",
  // whose single field gives 41. Nothing is registered for "empty", so that call finds no row and
  // returns 0.
  engine.results["next gen 5"] = FakeResult{{{"v", dtInteger}}, {{Variant(std::int64_t{41})}}};
  EXPECT_EQ(conn.NextID("gen", 5), 41);
  EXPECT_EQ(conn.NextID("empty", 1), 0);
}

// ---- Transactions ----

TEST(TransactionTest, BehavioursFollowCapabilities) {
  FakeEngine engine;
  struct Case {
    TmncCapabilities caps;
    TmncTransactionBehaviors expected;
  } cases[] = {
      {kMultiple, {sbhMultiple}},
      {kEmulated, {sbhEmulate}},
      {kStrictMultiple, {sbhMultiple, sbhStrict}},
      {{ccSQL}, {}},
  };
  // Each case gets its own connection, since behaviours come from the capabilities given to it.
  // With ccSQL alone the expected set is empty. The capability bits are printed to identify a
  // failing case.
  for (const auto& c : cases) {
    FakeConnection conn(engine, c.caps);
    auto tr = conn.CreateTransaction();
    EXPECT_EQ(tr->Behaviors(), c.expected) << c.caps.Bits();
  }
}

// Nothing is counted or merged here: two transaction objects on one connection produce two begins,
// and each stop is sent at once. CommitRetaining commits but keeps the transaction active, which
// is why the later Commit is legal and sent as well.
TEST(TransactionTest, MultipleSendsEveryStartAndStop) {
  FakeSession s(kMultiple);
  auto second = s.connection->CreateTransaction();
  s.transaction->Start();
  second->Start();
  second->Rollback();
  s.transaction->CommitRetaining();
  EXPECT_TRUE(s.transaction->Active());  // retaining leaves it active
  s.transaction->Commit();
  EXPECT_FALSE(s.transaction->Active());
  EXPECT_EQ(s.engine.Only({"begin", "commit", "rollback"}),
            (Events{"begin", "begin", "rollback", "commit retaining", "commit"}));
}

// The start count goes 1, 2, 1, 0, and only the first and last steps reach the engine. The inner
// Rollback is remembered while the count drops to 1, so the final Commit is sent as a rollback.
// Otherwise work the inner level gave up would be committed.
TEST(TransactionTest, EmulatedNestingSharesOneEngineTransactionAndRollbackWins) {
  FakeSession s(kEmulated);
  auto& tr = *s.transaction;
  tr.Start();
  tr.Start();
  EXPECT_EQ(s.connection->StartCount(), 2);
  tr.Rollback();
  EXPECT_EQ(s.engine.Count("rollback"), 0);  // inner level: nothing reaches the engine
  tr.Commit();
  EXPECT_EQ(s.engine.Only({"begin", "commit", "rollback"}), (Events{"begin", "rollback"}));
  EXPECT_EQ(s.connection->StartCount(), 0);
  EXPECT_FALSE(tr.Active());

  // With the count back at 0 a further stop raises, so the count can't go negative.
  EXPECT_EQ(MessageOf([&] { tr.Commit(); }), "Transaction not started yet!");

  // A fresh engine transaction starts from commit again.
  tr.Start();
  tr.Commit();
  EXPECT_EQ(s.engine.Only({"begin", "commit", "rollback"}),
            (Events{"begin", "rollback", "begin", "commit"}));
}

TEST(TransactionTest, EmulatedTransactionsOfOneConnectionShareTheEngineTransaction) {
  FakeSession s(kEmulated);
  auto other = s.connection->CreateTransaction();
  // The count is kept per connection: the two objects take it through 1, 2, 1, 0, which gives one
  // begin and one commit.
  s.transaction->Start();
  other->Start();
  other->Commit();
  s.transaction->Commit();
  other->Start();
  // Unlike a plain inner Rollback, this leaves no mark behind: the Commit that follows is sent as
  // a commit.
  other->RollbackRetaining();  // retaining goes straight to the engine
  other->Commit();
  EXPECT_EQ(s.engine.Only({"begin", "commit", "rollback"}),
            (Events{"begin", "commit", "begin", "rollback retaining", "commit"}));
}

TEST(TransactionTest, EmulatedRollbackOfOneTransactionWinsOverAnothersCommit) {
  // Both objects share one engine transaction: committing the outer one must not commit the
  // work the inner one rolled back.
  FakeSession s(kEmulated);
  auto inner = s.connection->CreateTransaction();
  s.transaction->Start();
  inner->Start();
  // The count only falls from 2 to 1, so nothing is sent yet. The rollback has to be remembered
  // where both objects can see it, because a different object makes the final stop.
  inner->Rollback();
  s.transaction->Commit();
  EXPECT_EQ(s.engine.Only({"begin", "commit", "rollback"}), (Events{"begin", "rollback"}));
}

// A strict connection checks state before it acts, so a second Start raises instead of beginning
// again. The refused calls leave no trace in the event list, which holds just one begin and one
// commit.
TEST(TransactionTest, StrictConnectionChecksState) {
  FakeSession s(kStrictMultiple);
  auto& tr = *s.transaction;
  EXPECT_EQ(MessageOf([&] { tr.Commit(); }), "Oops you have not started it yet!");
  tr.Start();
  EXPECT_EQ(MessageOf([&] { tr.Start(); }), "Transaction is already active.");
  tr.Commit();
  s.connection->Disconnect();
  EXPECT_EQ(MessageOf([&] { tr.Start(); }), "Connection is not connected");
  EXPECT_EQ(s.engine.Only({"begin", "commit"}), (Events{"begin", "commit"}));
}

// The active state is tracked by the transaction itself, so code that starts and commits works
// unchanged on an engine without transactions.
TEST(TransactionTest, NoTransactionCapabilityReachesNothing) {
  FakeSession s({ccSQL});
  s.transaction->Start();
  EXPECT_TRUE(s.transaction->Active());
  s.transaction->Commit();
  EXPECT_TRUE(s.engine.Only({"begin", "commit", "rollback"}).empty());
}

// Parameters can be set before Start and are locked until the transaction stops. CheckActive and
// CheckInactive expose the same state test as guards that raise.
TEST(TransactionTest, ParamsCannotChangeWhileActive) {
  FakeSession s;
  s.transaction->Params().Add("isolation=serializable");
  s.transaction->Start();
  EXPECT_EQ(MessageOf([&] { s.transaction->Params().Add("x=y"); }), "Transaction is active/opened");
  EXPECT_EQ(MessageOf([&] { s.transaction->CheckInactive(); }), "Transaction is active/opened");
  s.transaction->Commit();
  EXPECT_EQ(MessageOf([&] { s.transaction->CheckActive(); }), "Transaction is not active/opened");
}

TEST(TransactionTest, AutoStartStartsNewTransactions) {
  FakeSession s;
  s.connection->SetAutoStart(true);
  auto tr = s.connection->CreateTransaction();
  EXPECT_TRUE(tr->Active());
  // Just one begin: the session's own transaction, which existed before the switch was set, is not
  // started by it.
  EXPECT_EQ(s.engine.Count("begin"), 1);
}

// Destroying an active transaction has an effect on the database: the action decides between
// commit and rollback. Code that wants work dropped on an early exit must set sdaRollback or roll
// back itself.
TEST(TransactionTest, FreeingAnActiveTransactionCommitsUnlessActionSaysRollback) {
  struct Case {
    TmncTransactionAction action;
    const char* expected;
  } cases[] = {{sdaCommit, "commit"}, {sdaRollback, "rollback"}};
  for (const auto& c : cases) {
    FakeSession s;
    auto tr = s.connection->CreateTransaction();
    tr->SetAction(c.action);
    tr->Start();
    tr.reset();
    EXPECT_EQ(s.engine.Only({"begin", "commit", "rollback"}), (Events{"begin", c.expected}));
    EXPECT_EQ(s.connection->Transactions().Count(), 1);  // only the session's own is left
  }
}

TEST(TransactionTest, FreeingTheConnectionStopsAndDetachesItsTransactions) {
  FakeEngine engine;
  auto conn = std::make_unique<FakeConnection>(engine);
  conn->Connect();
  auto committed = conn->CreateTransaction();
  auto rolled_back = conn->CreateTransaction();
  auto idle = conn->CreateTransaction();
  rolled_back->SetAction(sdaRollback);
  committed->Start();
  rolled_back->Start();
  // The connection stops its active transactions first, each by its own action, and disconnects
  // last, since a stop needs an open connection. The idle one sends nothing.
  conn.reset();
  EXPECT_EQ(engine.Only({"begin", "commit", "rollback", "disconnect"}),
            (Events{"begin", "begin", "commit", "rollback", "disconnect"}));
  // The link is cleared so that the objects, which the caller still owns, don't point at a freed
  // connection.
  EXPECT_EQ(committed->Connection(), nullptr);
  EXPECT_EQ(idle->Connection(), nullptr);
  EXPECT_FALSE(committed->Active());
  // Transactions outliving their connection stay usable for clean-up.
  EXPECT_EQ(MessageOf([&] { idle->Start(); }), "Connection is not connected");
  committed.reset();
  idle.reset();
}

// SetConnection keeps both sides in step: the transaction leaves the list of the old connection as
// it enters that of the new one. A null connection simply detaches it.
TEST(TransactionTest, MovingATransactionBetweenConnections) {
  FakeEngine engine;
  FakeConnection a(engine), b(engine);
  auto tr = a.CreateTransaction();
  EXPECT_EQ(a.Transactions().Count(), 1);
  EXPECT_EQ(tr->Connection(), &a);
  tr->SetConnection(&b);
  EXPECT_EQ(a.Transactions().Count(), 0);
  EXPECT_EQ(b.Transactions().Count(), 1);
  EXPECT_EQ(b.Transactions().Items(0), tr.get());
  EXPECT_EQ(tr->Connection(), &b);  // the engine's view of the connection follows the move
  tr->SetConnection(nullptr);
  EXPECT_EQ(tr->Connection(), nullptr);
}

// ---- Commands ----

TEST(CommandTest, ExecuteWalksRowsInOrder) {
  FakeSession s;
  s.engine.results["select * from t"] = TwoRows();
  auto cmd = s.Command("select * from t");
  ASSERT_TRUE(cmd->Execute());
  EXPECT_EQ(cmd->Index(), 0);
  // Field names are matched ignoring case, so "ID" finds "id".
  EXPECT_EQ(SafeField(cmd->Field("ID")).AsInteger(), 1);
  // Field positions start at 0, so 1 is the name column.
  EXPECT_EQ(cmd->FieldItem(1)->AsString(), "a");
  EXPECT_TRUE(cmd->Next());
  EXPECT_EQ(cmd->Index(), 1);
  EXPECT_EQ(SafeField(cmd->Field("id")).AsInteger(), 2);
  EXPECT_TRUE(cmd->Field("name")->IsNull());
  // An unknown name yields an empty Variant, not an error, as long as there is a current record.
  EXPECT_EQ(cmd->Values("missing"), Variant());
  // Moving past the last row returns false and sets Done, but Index stays at 1, the last row
  // reached.
  EXPECT_FALSE(cmd->Next());
  EXPECT_TRUE(cmd->Done());
  EXPECT_EQ(cmd->Index(), 1);
  EXPECT_EQ(s.engine.Only({"prepare", "execute"}),
            (Events{"prepare select * from t", "execute select * from t"}));
}

TEST(CommandTest, ExecuteWithoutRows) {
  FakeSession s;
  auto cmd = s.Command("update t set a = 1");
  EXPECT_FALSE(cmd->Execute());
  EXPECT_TRUE(cmd->Done());
  EXPECT_EQ(cmd->Index(), 0);
  // With no result there is no field list. Field answers null and SafeField makes that readable as
  // "", while FieldItem and Values raise. Callers that can't be sure of a row need the first pair.
  EXPECT_EQ(cmd->Fields(), nullptr);
  EXPECT_EQ(cmd->Field("x"), nullptr);
  EXPECT_EQ(SafeField(cmd->Field("x")).AsString(), "");
  EXPECT_EQ(MessageOf([&] { cmd->FieldItem(0); }), "Fields is nil");
  EXPECT_EQ(MessageOf([&] { cmd->Values("x"); }), "Current record not found");
}

// Execute already stands on the first row, so the first Fetch must hand out that row instead of
// stepping past it. Here the three calls give id 1, id 2 and then false, and the last one closes
// the command.
TEST(CommandTest, FetchDeliversTheFirstRowAndClosesAtTheEnd) {
  FakeSession s;
  s.engine.results["select * from t"] = TwoRows();
  auto cmd = s.Command("select * from t");
  cmd->Execute();
  std::vector<int> ids;
  while (cmd->Fetch())
    ids.push_back(cmd->Field("id")->AsInteger());
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));
  EXPECT_FALSE(cmd->Prepared());  // the final Fetch closed (and unprepared) it
  EXPECT_FALSE(cmd->Active());

  // Fetch alone executes first.
  ids.clear();
  while (cmd->Fetch())
    ids.push_back(cmd->Field("id")->AsInteger());
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.engine.Count("execute select * from t"), 2);
}

// MoveNext relies on the same rule as Fetch: it executes the command when needed, so no Execute is
// called here. The null name comes out as "".
TEST(CommandTest, EnumeratorExecutesAndFetches) {
  FakeSession s;
  s.engine.results["select * from t"] = TwoRows();
  auto cmd = s.Command("select * from t");
  auto e = cmd->GetEnumerator();
  std::vector<std::string> names;
  while (e.MoveNext())
    names.push_back(e.Current()->Field("name")->AsString());
  EXPECT_EQ(names, (std::vector<std::string>{"a", ""}));
}

// Parameter values last only as long as the preparation. The value 5 is used by the first run;
// Close unprepares, the next Execute prepares again, and the engine receives NULL. Set values
// again after each Close.
TEST(CommandTest, PrepareChecksAndResetsParameters) {
  FakeSession s;
  auto cmd = s.Command("select * from t where id = ?id");
  cmd->Prepare();
  EXPECT_EQ(MessageOf([&] { cmd->Prepare(); }), "Command is already prepared!");
  cmd->Param("id")->SetAsInteger(5);
  cmd->Execute();
  EXPECT_EQ(s.engine.last_values, (Events{"5"}));
  cmd->Close();
  EXPECT_FALSE(cmd->Prepared());
  cmd->Execute();  // prepares again: the value is null again
  EXPECT_EQ(s.engine.last_values, (Events{"NULL"}));
  EXPECT_EQ(s.engine.Count("prepare select * from t where id = ?"), 2);

  FakeEngine engine;
  // Without a transaction Prepare raises and must leave the command unprepared.
  FakeCommand orphan(nullptr, engine);
  orphan.SetSQL("select 1");
  EXPECT_EQ(MessageOf([&] { orphan.Prepare(); }), "Transaction not assigned");
  EXPECT_FALSE(orphan.Prepared());
}

// Parameter names are known once the text is parsed, so Param prepares the command when needed.
// The second lookup must not prepare again: the count stays 1. An unknown name gives null.
TEST(CommandTest, ParamLookupPreparesFirst) {
  FakeSession s;
  auto cmd = s.Command("select ?a");
  TmncParam* a = cmd->Param("A");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(cmd->Prepared());
  EXPECT_EQ(cmd->Param("b"), nullptr);
  EXPECT_EQ(s.engine.Count("prepare select ?"), 1);
}

TEST(CommandTest, ChangingTheTextUnparsesClosesAndReprepares) {
  FakeSession s;
  s.engine.results["select * from t"] = TwoRows();
  auto cmd = s.Command("select * from t");
  cmd->Execute();
  EXPECT_TRUE(cmd->Active());
  // The new text invalidates the parse, the open result and the preparation together. The engine
  // sees close before unprepare, and both before the new text is prepared by the Param call below.
  cmd->SetSQL("select ?x");
  EXPECT_FALSE(cmd->Active());
  EXPECT_FALSE(cmd->Parsed());
  cmd->Param("x")->SetAsString("v");
  cmd->Execute();
  EXPECT_EQ(s.engine.Only({"prepare", "execute", "close", "unprepare"}),
            (Events{"prepare select * from t", "execute select * from t", "close", "unprepare",
                    "prepare select ?", "execute select ?"}));
  EXPECT_EQ(s.engine.last_values, (Events{"v"}));

  // A prepared but not executed command is unprepared on a text change, so the new text is
  // the one that gets prepared.
  auto prepared = s.Command("select 1");
  prepared->Prepare();
  prepared->SetSQL("select 2");
  prepared->Execute();
  EXPECT_EQ(s.engine.events.back(), "execute select 2");
}

TEST(CommandTest, ClearForgetsTextParamsAndBinds) {
  FakeSession s;
  auto cmd = s.Command("select ?a, ?b");
  cmd->Prepare();
  EXPECT_EQ(cmd->Params().Count(), 2);
  // Params and binds are emptied with the text, since they were built from it; the command must
  // also be unprepared first or the engine would keep the old statement.
  cmd->Clear();
  EXPECT_FALSE(cmd->Prepared());
  EXPECT_EQ(cmd->SQL(), "");
  EXPECT_EQ(cmd->Params().Count(), 0);
  EXPECT_EQ(cmd->Binds().Count(), 0);
}

// SetActive maps true to an execution and false to a close, and acts only when the state differs.
// The guards raise on the opposite state.
TEST(CommandTest, ActiveGuardsAndSetActive) {
  FakeSession s;
  s.engine.results["select * from t"] = TwoRows();
  auto cmd = s.Command("select * from t");
  EXPECT_EQ(MessageOf([&] { cmd->CheckActive(); }), "Command is not active/opened");
  cmd->SetActive(true);
  EXPECT_EQ(MessageOf([&] { cmd->CheckInactive(); }), "Command is active/opened");
  cmd->SetActive(true);  // unchanged: no second execution
  EXPECT_EQ(s.engine.Count("execute select * from t"), 1);
  cmd->SetActive(false);
  EXPECT_EQ(s.engine.Count("close"), 1);
}

TEST(CommandTest, FreeingACommandClosesItAndLeavesTheTransaction) {
  FakeSession s;
  s.engine.results["select * from t"] = TwoRows();
  auto cmd = s.Command("select * from t");
  cmd->Execute();
  EXPECT_EQ(s.transaction->Links().Count(), 1);
  // The destructor closes and unprepares while the transaction is still there, then removes the
  // command from the transaction's links.
  cmd.reset();
  EXPECT_EQ(s.transaction->Links().Count(), 0);
  EXPECT_EQ(s.engine.Only({"close", "unprepare"}), (Events{"close", "unprepare"}));
}

TEST(CommandTest, FreeingTheTransactionUnlinksCommands) {
  FakeSession s;
  auto cmd = s.Command("select 1");
  // The transaction goes first here. Its commands are given a null link, so later use raises a
  // clear error instead of reaching a freed object.
  s.transaction.reset();
  EXPECT_EQ(cmd->Transaction(), nullptr);
  EXPECT_EQ(MessageOf([&] { cmd->Prepare(); }), "Transaction not assigned");
}

TEST(CommandTest, EngineErrorsPassThroughExecute) {
  FakeSession s;
  // The engine raises on statements containing this text, and the message arrives without any
  // wrapping, unlike in scripts.
  s.engine.fail_on = "boom";
  auto cmd = s.Command("select boom");
  EXPECT_EQ(MessageOf([&] { cmd->Execute(); }), "fake failure");
}

TEST(CommandTest, AsJsonAndAsCSV) {
  FakeSession s;
  // The first note holds a quote, a slash and a newline, the characters whose JSON escapes are
  // checked below; the second row has a null number.
  s.engine.results["select * from t"] =
      FakeResult{{{"id", dtInteger}, {"note", dtString}},
                 {{Variant(1), Variant("a\"b/\n")}, {Variant::MakeNull(), Variant("x")}}};
  auto cmd = s.Command("select * from t");
  cmd->Execute();
  EXPECT_EQ(cmd->AsJson(),
            "[\n{\"id\":1,\"note\":\"a\\\"b\\/\\n\"},\n{\"id\":null,\"note\":\"x\"}\n]");
  // Writing the rows walks the result to its end, so the command is closed and run again before
  // the next format.
  cmd->Close();
  cmd->Execute();
  // asObject wraps the array in a "rows" member, and asIndex adds the row number, counted from 0
  // and written as a string.
  EXPECT_EQ(cmd->AsJson({asObject, asIndex}),
            "{\"rows\": [\n{ \"index\":\"0\",\"id\":1,\"note\":\"a\\\"b\\/\\n\"},\n"
            "{ \"index\":\"1\",\"id\":null,\"note\":\"x\"}\n]}");
  cmd->Close();
  cmd->Execute();
  // asNames adds the header line. Values are written as they are, so the newline inside the note
  // appears in the output, and the null id leaves an empty field.
  EXPECT_EQ(cmd->AsCSV({asNames}, ";"), "id;note\n1;a\"b/\n\n;x");

  // Columns without rows still give the header, whereas a statement with no result at all gives an
  // empty string.
  s.engine.results["select * from empty"] = FakeResult{{{"id", dtInteger}, {"note", dtString}}, {}};
  auto empty = s.Command("select * from empty");
  empty->Execute();
  EXPECT_EQ(empty->AsCSV({asNames}), "id,note\n");
  auto none = s.Command("update t");
  none->Execute();
  EXPECT_EQ(none->AsJson(), "");
}

// ---- Dispatchers ----

TEST(DispatcherTest, ChannelsAreListenedWhileUsed) {
  FakeEngine engine;
  FakeConnection conn(engine);
  auto& d = conn.Dispatchers();
  // "jobs" and "JOBS" are one channel, so the engine is told to listen once, and to stop only when
  // "b", the last user, leaves. Dispatcher names are unique across channels, and the refused
  // registration for "other" doesn't start listening. Removing an unknown name is ignored.
  d.RegisterDispatcher("a", "jobs", nullptr);
  d.RegisterDispatcher("b", "JOBS", nullptr);
  EXPECT_EQ(MessageOf([&] { d.RegisterDispatcher("a", "other", nullptr); }), "duplicate name");
  d.UnregisterDispatcher("a");
  d.UnregisterDispatcher("unknown");
  d.UnregisterDispatcher("b");
  EXPECT_EQ(engine.events, (Events{"listen jobs", "unlisten jobs"}));
}

TEST(DispatcherTest, OnlyTheNewestNotificationPerChannelIsDelivered) {
  FakeEngine engine;
  FakeConnection conn(engine);
  std::vector<std::string> got;
  conn.Dispatchers().RegisterDispatcher("a", "jobs",
                                        [&](const std::string& message, std::intptr_t pid, bool&) {
                                          got.push_back(message + "@" + std::to_string(pid));
                                        });
  // The first and third entries share a channel when case is ignored, so only the later one, "2"
  // from 12, is delivered. No dispatcher is registered for "other", and its entry is dropped.
  conn.notifications = {{"jobs", "1", 10}, {"other", "x", 11}, {"JOBS", "2", 12}};
  conn.Dispatchers().Process();
  EXPECT_EQ(got, (std::vector<std::string>{"2@12"}));
}

TEST(ReconnectTest, HandlerRunsOnlyWhenTheConnectionIsBroken) {
  struct Flaky : FakeConnection {
    using FakeConnection::FakeConnection;
    bool alive = true;
    bool TestConnected() override { return alive; }
  };
  FakeEngine engine;
  Flaky conn(engine);
  // The handler captures nothing, so its counter must be static. Setting it to 0 again covers the
  // test being repeated in one process.
  static int calls = 0;
  calls = 0;
  SetReconnectHandler([](TmncSQLConnection&) { ++calls; });
  conn.Reconnect();
  EXPECT_EQ(calls, 0);
  conn.alive = false;
  conn.Reconnect();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(conn.IsReconnecting());  // still broken
  // The cast holds because Flaky is the only connection reconnected while this handler is set.
  // Once it restores the link, the reconnecting state ends.
  SetReconnectHandler([](TmncSQLConnection& c) { static_cast<Flaky&>(c).alive = true; });
  conn.Reconnect();
  EXPECT_FALSE(conn.IsReconnecting());
  // The handler isn't tied to a connection, so it is removed here to keep it from running in later
  // tests.
  SetReconnectHandler(nullptr);
}

}  // namespace
}  // namespace qm
