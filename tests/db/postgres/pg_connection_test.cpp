// The PostgreSQL connection against a real server: connecting, session settings and variables,
// notices, transactions, listen/notify, large objects and administration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "db/db_errors.h"
#include "db/postgres/pg_transaction.h"
#include "db/postgres/postgres_fixture.h"
#include "support/pool.h"

namespace qm::pgtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test opens its own connections, so the only state that outlives a test is what it leaves on
// the server. Tables, roles, sequences and databases have fixed names, which is why tests drop
// them before creating them: an earlier run that stopped halfway may have left them behind.
class PGConnectionTest : public PostgresTest {};

TEST_F(PGConnectionTest, ConnectSendsSessionSettings) {
  auto connection = NewConnection();
  // Set before Connect, because the value is sent as a session setting while connecting. It is in
  // milliseconds, and the server shows 5000 in its largest whole unit, as 5s.
  connection->SetLockTimeout(5000);
  connection->Connect();
  ASSERT_TRUE(connection->Connected());
  EXPECT_TRUE(connection->TestConnected());
  EXPECT_EQ(QueryValue(*connection, "show client_encoding"), "UNICODE");  // as it was set
  // UNICODE is an alias that the server keeps as typed for "show", while this function returns the
  // canonical name of the same encoding.
  EXPECT_EQ(QueryValue(*connection, "select pg_client_encoding()"), "UTF8");
  EXPECT_EQ(QueryValue(*connection, "show bytea_output"), "escape");
  EXPECT_EQ(QueryValue(*connection, "show datestyle"), "ISO, MDY");
  EXPECT_EQ(QueryValue(*connection, "show lock_timeout"), "5s");
  connection->Disconnect();
  EXPECT_FALSE(connection->Connected());
  EXPECT_EQ(connection->Handle(), nullptr);
}

TEST_F(PGConnectionTest, SimpleConnectionConnectsToo) {
  auto connection = NewConnection();
  connection->SetSimpleConnection(true);
  connection->SetAppName("simple");
  connection->Connect();
  EXPECT_EQ(QueryValue(*connection, "select current_database()"), settings_.database);
}

TEST_F(PGConnectionTest, WrongPasswordFailsAndLeavesNoHandle) {
  // Both connect modes have to fail in the same way, so each gets a fresh connection. The server
  // must really ask for a password: one that trusts local users would let the connect succeed and
  // end in ADD_FAILURE.
  for (bool simple : {false, true}) {
    auto connection = NewConnection();
    connection->SetSimpleConnection(simple);
    connection->SetPassword(settings_.password + "-wrong");
    try {
      connection->Connect();
      ADD_FAILURE() << "connected with a wrong password";
    } catch (const EmncConnectFailed& e) {
      // The fixed prefix ends in a carriage return and the server's own text follows it. That text
      // is matched in English, so the check depends on the server's message language.
      EXPECT_THAT(e.Message(), StartsWith("Postgre connection failed\r"));
      EXPECT_THAT(e.Message(), HasSubstr("password authentication failed"));
    }
    EXPECT_FALSE(connection->Connected());
    EXPECT_EQ(connection->Handle(), nullptr);
  }
}

TEST_F(PGConnectionTest, PasswordWithQuoteSpaceAndBackslash) {
  auto admin = Connect();
  const std::string role = "qm_odd_password";
  const std::string password = "it's a \\ secret";
  // Roles belong to the whole server rather than to one database, and a failed ASSERT below
  // returns before the final drop, so a leftover role is removed first.
  admin->Execute("drop role if exists " + role);
  // EscapeLiteral leaves out the enclosing quotes, so they are written around its result here.
  admin->Execute("create role " + role + " login password '" + admin->EscapeLiteral(password) +
                 "'");
  for (bool simple : {false, true}) {
    auto connection = NewConnection();
    connection->SetSimpleConnection(simple);
    connection->SetUserName(role);
    connection->SetPassword(password);
    connection->SetAppName("it's \\ an app");
    ASSERT_NO_THROW(connection->Connect()) << "simple " << simple;
    EXPECT_EQ(QueryValue(*connection, "select current_user"), role);
    // Only the non-simple mode has its application name compared; for the simple mode it is enough
    // that the odd name does not break the connect.
    if (!simple) {
      EXPECT_EQ(QueryValue(*connection, "show application_name"), "it's \\ an app");
    }
  }
  admin->Execute("drop role " + role);
}

TEST_F(PGConnectionTest, SetVariableEscapesTheValueAndRefusesOddNames) {
  auto connection = Connect();
  // A quote, a backslash, a statement end and a comment marker: if the value reached the SQL text
  // unescaped, it would end the literal early.
  const std::string value = "a'b\\c; drop table x; --";
  connection->SetVariable("RemoteIP", value);
  // The variable lives under the "globals." prefix, and setting names ignore case, so RemoteIP is
  // found as remoteip. The value must come back unchanged, character for character.
  EXPECT_EQ(QueryValue(*connection, "select current_setting('globals.remoteip')"), value);

  // An empty name, a space, a whole statement, a leading digit and a dot: the name is an
  // identifier and cannot be protected by quoting it like a value, so anything but a plain one
  // raises.
  for (const char* name : {"", "a b", "x = 1; drop table t; --", "1abc", "a.b"}) {
    EXPECT_THROW(connection->SetVariable(name, "v"), EprmException) << name;
  }
  EXPECT_EQ(QueryValue(*connection, "select 1"), "1");  // still usable
}

TEST_F(PGConnectionTest, DirectExecuteErrorKeepsTheConnectionUsable) {
  auto connection = Connect();
  try {
    connection->Execute("select * from qm_no_such_table");
    ADD_FAILURE() << "no error";
  } catch (const EmncSQLError& e) {
    EXPECT_THAT(e.Message(), StartsWith("Postgre command: ERROR:  relation"));
  }
  EXPECT_EQ(QueryValue(*connection, "select 2"), "2");
}

// Records every DoNotices call.
class NoticeConnection : public TprmPGConnection {
 public:
  // Once the base destructor runs, virtual calls no longer reach the override below and `calls` is
  // already destroyed. Calling BeforeDestruction here lets whatever it triggers still find a
  // complete object.
  ~NoticeConnection() override { BeforeDestruction(); }
  // The text is kept as a copy, because the connection's notice list is empty again after the
  // transaction ends.
  struct Call {
    std::string message;
    bool committed;
  };
  std::vector<Call> calls;

 protected:
  // The message is read after the base call, so the base version must leave the list filled; the
  // list is emptied only after this method returns.
  void DoNotices(TmncPGNoticeItems& notices, bool committed) override {
    TprmPGConnection::DoNotices(notices, committed);
    calls.push_back({notices.Message(), committed});
  }
};

TEST_F(PGConnectionTest, NoticesReachDoNoticesAtTransactionEnd) {
  auto connection = Connect<NoticeConnection>();
  auto transaction = connection->CreateTransaction();

  transaction->Start();
  transaction->Execute("do $$ begin raise notice 'first one'; raise warning 'second'; end $$");
  // Notices raised by a statement inside a transaction are held back until that transaction ends.
  EXPECT_TRUE(connection->calls.empty());
  transaction->Commit();
  ASSERT_EQ(connection->calls.size(), 1u);
  // Both notices arrive in one call, in the order raised, each with its level in front and joined
  // by a carriage return and a space.
  EXPECT_EQ(connection->calls[0].message, "NOTICE: first one\r WARNING: second");
  EXPECT_TRUE(connection->calls[0].committed);
  EXPECT_EQ(connection->Notices().Count(), 0);

  transaction->Start();
  transaction->Execute("do $$ begin raise notice 'rolled'; end $$");
  // A rollback delivers the notices too, with committed false. The recorded calls add up over the
  // test, so this one is at index 1.
  transaction->Rollback();
  ASSERT_EQ(connection->calls.size(), 2u);
  EXPECT_EQ(connection->calls[1].message, "NOTICE: rolled");
  EXPECT_FALSE(connection->calls[1].committed);
}

TEST_F(PGConnectionTest, TransactionsShareOneEngineTransaction) {
  auto connection = Connect();
  // A second session sees only committed rows, so its counts tell what the server has really made
  // permanent.
  auto observer = Connect();
  connection->Execute("drop table if exists qm_tr_test");
  connection->Execute("create table qm_tr_test (id int)");
  // This reads the state libpq keeps for the handle without asking the server, so checking it does
  // not disturb the transaction.
  const auto status = [&] { return PGLib().PQtransactionStatus(connection->Handle()); };

  auto t1 = connection->CreateTransaction();
  auto t2 = connection->CreateTransaction();
  t1->Start();
  EXPECT_EQ(status(), PQTRANS_INTRANS);
  // The engine transaction is already open, so t2 joins it; only the stop of the last active
  // transaction object ends it on the server.
  t2->Start();
  t2->Execute("insert into qm_tr_test values (1)");
  t2->Commit();
  EXPECT_EQ(status(), PQTRANS_INTRANS);  // the inner commit ends nothing on the server
  EXPECT_EQ(QueryValue(*observer, "select count(*) from qm_tr_test"), "0");
  t1->Commit();
  EXPECT_EQ(status(), PQTRANS_IDLE);
  EXPECT_EQ(QueryValue(*observer, "select count(*) from qm_tr_test"), "1");

  // A rollback by either transaction turns the final stop into a rollback.
  t1->Start();
  t2->Start();
  t2->Execute("insert into qm_tr_test values (2)");
  t2->Rollback();
  EXPECT_EQ(status(), PQTRANS_INTRANS);
  // Although this is a Commit, row 2 is lost because t2 asked for a rollback earlier: the observer
  // still counts 1.
  t1->Commit();
  EXPECT_EQ(status(), PQTRANS_IDLE);
  EXPECT_EQ(QueryValue(*observer, "select count(*) from qm_tr_test"), "1");

  // A retaining commit makes the work so far visible and keeps a transaction open.
  t1->Start();
  t1->Execute("insert into qm_tr_test values (3)");
  t1->CommitRetaining();
  EXPECT_EQ(status(), PQTRANS_INTRANS);
  EXPECT_EQ(QueryValue(*observer, "select count(*) from qm_tr_test"), "2");
  t1->Execute("insert into qm_tr_test values (4)");
  // Only the work since the retaining commit is undone: row 4 goes, rows 1 and 3 stay, which makes
  // 2.
  t1->Rollback();
  EXPECT_EQ(status(), PQTRANS_IDLE);
  EXPECT_EQ(QueryValue(*observer, "select count(*) from qm_tr_test"), "2");

  TmncPGTransaction& pg = static_cast<TmncPGTransaction&>(*t1);
  pg.SetExclusive(true);  // inactive: stored
  EXPECT_TRUE(pg.Exclusive());
  pg.Start();
  // The exclusive setting can change only between transactions; while one is active the setter
  // raises, whatever the value.
  EXPECT_THROW(pg.SetExclusive(false), EprmException);
  pg.Rollback();
  connection->Execute("drop table qm_tr_test");
}

TEST_F(PGConnectionTest, ATransactionKnowsItsConnectionUntilTheConnectionGoes) {
  auto connection = Connect();
  auto transaction = connection->CreateTransaction();
  auto& pg = static_cast<TmncPGTransaction&>(*transaction);
  EXPECT_EQ(pg.Connection(), connection.get());
  EXPECT_EQ(pg.DBHandle(), connection->Handle());
  // The transaction object outlives its connection here. It must drop its pointer when the
  // connection is destroyed, or the calls below and its own destructor would reach freed memory.
  connection.reset();
  EXPECT_EQ(pg.Connection(), nullptr);
  EXPECT_EQ(pg.DBHandle(), nullptr);
}

TEST_F(PGConnectionTest, TRExecuteCommitsOrRollsBack) {
  auto connection = Connect();
  connection->Execute("drop table if exists qm_trx_test");
  connection->Execute("create table qm_trx_test (id int)");
  connection->TRExecute(
      [](TmncPGTransaction& t) { t.Execute("insert into qm_trx_test values (1)"); });
  // The first insert succeeds and the second statement fails, so the whole block is rolled back
  // and the error still reaches the caller. The list "1" below shows that row 2 did not survive.
  EXPECT_THROW(connection->TRExecute([](TmncPGTransaction& t) {
    t.Execute("insert into qm_trx_test values (2)");
    t.Execute("select * from qm_no_such_table");
  }),
               EmncEngineError);
  EXPECT_EQ(QueryValue(*connection, "select string_agg(id::text, ',') from qm_trx_test"), "1");
  connection->TRExecute([](TmncPGTransaction& t) {
    EXPECT_EQ(t.ServerEncoding(), "UTF8");
    EXPECT_EQ(t.CountTable("qm_trx_test"), 1);
  });
  connection->Execute("drop table qm_trx_test");
}

TEST_F(PGConnectionTest, ListenInOneConnectionNotifyFromAnother) {
  auto listener = Connect();
  auto sender = Connect();
  listener->StartListen("qm_channel");
  // Each statement runs outside a transaction and commits by itself, so its notification leaves at
  // once and the two arrive in sending order.
  sender->Execute("notify qm_channel, 'first'");
  sender->Execute("select pg_notify('qm_channel', 'second')");
  // A notification carries the process id of the server session that sent it, which is the
  // sender's and not the listener's.
  const int sender_pid = PGLib().PQbackendPID(sender->Handle());

  std::vector<TmncNotification> received;
  // The notifications travel asynchronously: collect for a bounded while.
  for (int i = 0; i < 200 && received.size() < 2; ++i) {
    for (TmncNotification& n : listener->ReceiveNotifications())
      received.push_back(n);
    if (received.size() < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].Channel, "qm_channel");
  EXPECT_EQ(received[0].Payload, "first");
  EXPECT_EQ(received[1].Payload, "second");
  EXPECT_EQ(received[0].PID, sender_pid);
  EXPECT_TRUE(listener->ReceiveNotifications().empty());  // consumed

  listener->StopListen("qm_channel");
  sender->Execute("notify qm_channel, 'late'");
  QueryValue(*listener, "select 1");  // a round trip that would carry a notification
  EXPECT_TRUE(listener->ReceiveNotifications().empty());
}

TEST_F(PGConnectionTest, AdvisoryLocks) {
  auto a = Connect();
  auto b = Connect();
  EXPECT_TRUE(a->TryAdvisoryLock(4242));
  // The lock belongs to the session that took it, and the try returns false instead of waiting for
  // the holder.
  EXPECT_FALSE(b->TryAdvisoryLock(4242));
  EXPECT_TRUE(a->AdvisoryUnlock(4242));
  // The first unlock released the lock, so this session no longer holds it and the result is false
  // rather than an error.
  EXPECT_FALSE(a->AdvisoryUnlock(4242));
  EXPECT_TRUE(b->TryAdvisoryLock(4242));
  EXPECT_TRUE(b->AdvisoryUnlock(4242));
}

TEST_F(PGConnectionTest, SequencesThroughNextID) {
  auto connection = Connect();
  connection->Execute("drop sequence if exists qm_seq");
  connection->Execute("create sequence qm_seq");
  EXPECT_EQ(connection->NextID("qm_seq", 1), 1);
  // A block of 10 is reserved and its last id returned: nextval gives 2, and 2+10-1 is 11, so the
  // caller owns 2 to 11. A count of 0 then reads the current value, 11, without advancing it.
  EXPECT_EQ(connection->NextID("qm_seq", 10), 11);
  EXPECT_EQ(connection->NextID("qm_seq", 0), 11);
  connection->Execute("drop sequence qm_seq");
}

TEST_F(PGConnectionTest, DatabaseAdministration) {
  auto connection = Connect();
  // Dropping a database that does not exist must not raise, as on a fresh server. All three names
  // are cleared because the unique name below depends on which of them are taken.
  connection->DropDatabase("qm_admin_db", false);
  connection->DropDatabase("qm_admin_db1", false);
  connection->DropDatabase("qm_admin_db2", false);
  EXPECT_FALSE(connection->IsDatabaseExists("qm_admin_db"));
  EXPECT_EQ(connection->UniqueDBName("qm_admin_db"), "qm_admin_db");

  connection->CreateDatabase("qm_admin_db", false);
  EXPECT_TRUE(connection->IsDatabaseExists("qm_admin_db"));
  // The plain name is now taken, so the first free numbered one is returned.
  EXPECT_EQ(connection->UniqueDBName("qm_admin_db"), "qm_admin_db1");
  EXPECT_THAT(connection->EnumDatabases(), ::testing::Contains("qm_admin_db"));
  EXPECT_THAT(connection->EnumDatabases(), ::testing::Not(::testing::Contains("template1")));

  connection->RenameDatabase("qm_admin_db", "qm_admin_db2");
  EXPECT_TRUE(connection->IsDatabaseExists("qm_admin_db2"));
  // PostgreSQL refuses to drop a database while sessions are connected to it, so these are ended
  // first.
  connection->TerminateConnections("qm_admin_db2");
  connection->DropDatabase("qm_admin_db2", false);
  EXPECT_FALSE(connection->IsDatabaseExists("qm_admin_db2"));
  EXPECT_THROW(connection->CreateDatabase("postgres", false), Exception);
}

// ---- Large objects ----

std::string RandomBytes(size_t size) {
  // The fixed seed gives the same bytes in every run, and a shorter result is the beginning of a
  // longer one. Zero bytes occur as well, so code that treats the data as text would show up.
  std::mt19937_64 random(12345);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Returns the exported bytes and, when asked, the count loExport reported. The count separates
// cases with the same empty text: 0 for an empty object or id 0, -1 for an object that does not
// exist.
std::string Export(TprmPGConnection& connection, Oid oid, std::int64_t* count = nullptr) {
  std::string out;
  TStringByteSink sink(out);
  const std::int64_t n = connection.loExport(oid, sink);
  if (count != nullptr)
    *count = n;
  return out;
}

TEST_F(PGConnectionTest, LargeObjectsTenMegabytesByteForByte) {
  auto connection = Connect();
  // 10 MB plus a partial chunk, so that the last read is short.
  const std::string data = RandomBytes(10 * 1024 * 1024 + 1000);

  TMemoryByteSource source(data);
  const Oid oid = connection->loImport(source);
  ASSERT_NE(oid, 0u);
  // Large object calls need a transaction, so the import opens one when none is active and must
  // have closed it by now.
  EXPECT_EQ(PGLib().PQtransactionStatus(connection->Handle()), PQTRANS_IDLE);

  std::int64_t count = 0;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(Export(*connection, oid, &count) == data);
  EXPECT_EQ(count, static_cast<std::int64_t>(data.size()));

  const Oid copy = connection->loCopy(oid);
  ASSERT_NE(copy, 0u);
  EXPECT_NE(copy, oid);
  EXPECT_TRUE(Export(*connection, copy) == data);

  EXPECT_EQ(connection->loUnlink(oid), 1);
  EXPECT_EQ(connection->loUnlink(copy), 1);
  EXPECT_EQ(Export(*connection, oid, &count), "");
  EXPECT_EQ(count, -1);
  EXPECT_EQ(PGLib().PQtransactionStatus(connection->Handle()), PQTRANS_IDLE);
}

TEST_F(PGConnectionTest, LargeObjectEdgeCases) {
  auto connection = Connect();
  auto other = Connect();
  // The start value is neither 0 nor -1, so the 0 expected below can only come from the export.
  std::int64_t count = 7;
  EXPECT_EQ(Export(*connection, 0, &count), "");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(connection->loCopy(0), 0u);

  // A chosen id, an exact multiple of the chunk size, and an empty object.
  connection->Execute("select lo_unlink(987654) from pg_largeobject_metadata where oid = 987654");
  const std::string data = RandomBytes(4096);
  TMemoryByteSource source(data);
  EXPECT_EQ(connection->loImport(source, 987654), 987654u);
  EXPECT_TRUE(Export(*connection, 987654) == data);
  TMemoryByteSource again(data);
  EXPECT_THROW(connection->loImport(again, 987654), EmncEngineError);  // already exists
  // This fails if the refused import left its aborted transaction open on the connection.
  EXPECT_EQ(QueryValue(*connection, "select 1"), "1");

  TMemoryByteSource empty("");
  const Oid empty_oid = connection->loImport(empty);
  EXPECT_EQ(Export(*connection, empty_oid, &count), "");
  EXPECT_EQ(count, 0);

  // Copy across connections, and inside an open transaction of ours.
  const Oid copied = other->TmncPGConnection::loCopy(*connection, 987654);
  EXPECT_TRUE(Export(*other, copied) == data);
  auto transaction = connection->CreateTransaction();
  transaction->Start();
  TMemoryByteSource inside(data);
  // With a transaction already open, the import joins it instead of committing on its own, so the
  // rollback below takes the new object away and the export reports -1.
  const Oid in_tr = connection->loImport(inside);
  EXPECT_TRUE(Export(*connection, in_tr) == data);
  transaction->Rollback();
  EXPECT_EQ(Export(*connection, in_tr, &count), "");
  EXPECT_EQ(count, -1);

  // Files.
  const std::string file = ::testing::TempDir() + "qm_pg_lo_test.bin";
  {
    // The inner block closes the stream, so the text is on disk before the export opens the same
    // file.
    std::ofstream out(file, std::ios::binary);
    out << "old content that is longer than the object";
  }
  EXPECT_EQ(connection->loExportFile(987654, file), 4096);
  const Oid from_file = connection->loImportFile(file);
  EXPECT_TRUE(Export(*connection, from_file) == data);
  // A missing file is answered with id 0, not with an exception.
  EXPECT_EQ(connection->loImportFile(file + ".missing"), 0u);
  std::filesystem::remove(file);

  // Large objects stay in the database after the session ends, so every committed one is removed;
  // in_tr went with its rollback.
  for (Oid oid : {Oid{987654}, empty_oid, from_file})
    EXPECT_EQ(connection->loUnlink(oid), 1);
  EXPECT_EQ(other->loUnlink(copied), 1);
}

TEST_F(PGConnectionTest, DeferredResultsAreFreedOnThePool) {
  {
    // The connection is destroyed at the end of this block, before the wait, so the queued jobs
    // must own their results and not depend on it.
    auto connection = Connect();
    for (int i = 0; i < 20; ++i)
      connection->Execute("select 1");
  }
  // Every result went to the pool; leak checkers see whether they were freed.
  EXPECT_TRUE(TpoolServices::Instance().WaitIdle(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qm::pgtest
