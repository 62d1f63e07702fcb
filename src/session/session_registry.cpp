/*
 * Keeps client sessions under numeric handles and hands them out as shared pointers, so that
 * freeing one can wait until the registry lock is released. A connect gets a reserved handle from
 * IssueHandle; RegisterConnection then turns the reservation into a live entry, or ReleaseHandle
 * gives it back. Later requests reach the session by that handle, and Extract or
 * EnumDeadConnections pass its reference out to the caller. Within a session, transactions and
 * prepared commands get handles of their own, and the destructor takes them down in a fixed order
 * before the connection.
 */
#include "session/session_registry.h"

#include <cmath>
#include <random>
#include <typeinfo>
#include <utility>

#include "support/exception.h"
#include "support/format.h"
#include "support/log.h"
#include "support/object_list.h"

namespace qm {

// --- TqmdCommand / TqmdCommands ---

TqmdCommand::TqmdCommand(std::uint32_t Handle, std::unique_ptr<TmncSQLCommand> Command)
    : FHandle(Handle), FCommand(std::move(Command)) {}

// An exception that leaves a destructor ends the process, so the command is freed inside a try.
// reset() nulls the pointer before it deletes, so the member's own destruction then finds nothing
// to free.
TqmdCommand::~TqmdCommand() {
  try {
    FCommand.reset();
  } catch (...) {
  }
}

TqmdCommand* TqmdCommands::RegisterCommand(std::unique_ptr<TmncSQLCommand> vCommand,
                                           std::uint32_t vHandle) {
  return Add(std::make_unique<TqmdCommand>(vHandle, std::move(vCommand)));
}

// --- TqmdTransaction / TqmdTransactions ---

TqmdTransaction::TqmdTransaction(std::uint32_t Handle,
                                 std::unique_ptr<TmncSQLTransaction> Transaction)
    : FHandle(Handle), FTransaction(std::move(Transaction)) {}

TqmdTransaction::~TqmdTransaction() {
  // An opened transaction that the client never closed is rolled back, not committed (which is
  // what the engine objects would do on their own).
  try {
    if (FTransaction && FTransaction->Active())
      FTransaction->Rollback();
  } catch (...) {
  }
  // A try of its own, so that a rollback that raised above does not skip the freeing.
  try {
    FTransaction.reset();
  } catch (...) {
  }
}

TqmdTransaction* TqmdTransactions::RegisterTransaction(
    std::unique_ptr<TmncSQLTransaction> vTransaction, std::uint32_t vHandle) {
  return Add(std::make_unique<TqmdTransaction>(vHandle, std::move(vTransaction)));
}

// --- TqmdConnection ---

TqmdConnection::TqmdConnection(std::unique_ptr<TmncSQLConnection> vConn, std::uint32_t vHandle,
                               std::string vRemoteIP)
    : FConnection(std::move(vConn)),
      FHandle(vHandle),
      FLastAccess(Now()),
      FRemoteIP(std::move(vRemoteIP)) {
  // Kept as a copy, so that log lines and listings can name the database without touching the
  // connection. vConn must not be null.
  FResource = FConnection->Resource();
  FTransaction = FConnection->CreateTransaction();
}

TqmdConnection::~TqmdConnection() {
  WriteLogFmt("%s: Disconnect [%s]", {FRemoteIP, FResource});
  // Runs one release and turns its exception into a log line, so that the parts after it are still
  // freed.
  const auto free_part = [this](const std::string& class_name, const auto& release) {
    try {
      release();
    } catch (const std::exception& e) {
      WriteLogFmt("%s: Free [%d-%s]: %s", {FRemoteIP, FHandle, class_name, e.what()});
    } catch (...) {
      WriteLogFmt("%s: Free [%d-%s]: %s", {FRemoteIP, FHandle, class_name, ""});
    }
  };
  // Read while the object still exists, because the log line needs the name after the reset; it
  // stays empty when there is no transaction.
  std::string transaction_class;
  if (FTransaction) {
    const auto& transaction = *FTransaction;
    transaction_class = ClassNameOf(typeid(transaction));
  }
  free_part(transaction_class, [this] { FTransaction.reset(); });
  // The last reference is going: nobody else can hold the session lock any more.
  free_part("TqmdCommands", [this]() NO_THREAD_SAFETY_ANALYSIS { FCommands.Clear(); });
  // After the commands, since PrepareSQL may have created a command on one of these transactions.
  // Those still active are rolled back by their own destructors.
  free_part("TqmdTransactions", [this]() NO_THREAD_SAFETY_ANALYSIS { FTransactions.Clear(); });
  try {
    if (FConnection && FConnection->Connected())
      FConnection->Disconnect();
    FConnection.reset();
  } catch (const std::exception& e) {
    WriteLogFmt("%s: Disconnect [%d]: %s", {FRemoteIP, FHandle, e.what()});
  } catch (...) {
    WriteLogFmt("%s: Disconnect [%d]: %s", {FRemoteIP, FHandle, ""});
  }
  // A connection whose disconnect raised is still freed.
  FConnection.reset();
}

void TqmdConnection::HitLastAccess() {
  FLastAccess.store(Now());
}

std::int64_t TqmdConnection::Age() const {
  // Whole milliseconds first, so that 900 s written as days does not read as 899.999...
  const double ms = std::round((Now() - FLastAccess.load()) * 86400000.0);
  // The fraction is cut off: 900.9 s idle gives 900900 ms and an age of 900, which IsDead (over
  // 900) still lets live; at 901 s the session is dead.
  return static_cast<std::int64_t>(ms / 1000.0);
}

// Two separate stores, so a reader without the session lock may see one count new and the other
// still old.
void TqmdConnection::SyncCounts() {
  FCommandCount.store(FCommands.Count());
  FTransactionCount.store(FTransactions.Count());
}

// The session keeps ownership: the pointer is good only until that transaction is deleted, so use
// it under the same hold of the session lock.
TmncSQLTransaction* TqmdConnection::FindTransaction(std::uint32_t vHandle) {
  if (vHandle == 0)
    return FTransaction.get();
  // A handle that is not open (rolled back, dropped by "Reconnect", never opened) must not
  // fall back to the default transaction: the statement would be committed at once while the
  // client believes it part of its transaction.
  TqmdTransaction* item = FTransactions.Find(vHandle);
  if (item == nullptr)
    throw Exception("Transaction Handle Not Found");
  return item->Transaction();
}

TqmdTransaction* TqmdConnection::OpenTransaction(const std::string& vParams) {
  std::unique_ptr<TmncSQLTransaction> transaction = FConnection->CreateTransaction();
  transaction->Params().SetText(vParams);
  transaction->Start();
  // NextHandle() is reached only once Start() has returned; if that raises, the local pointer
  // frees the transaction and the counter has not moved.
  TqmdTransaction* item = FTransactions.RegisterTransaction(std::move(transaction), NextHandle());
  SyncCounts();
  return item;
}

TqmdCommand* TqmdConnection::PrepareSQL(TmncSQLTransaction* vTR, const std::string& vCommand) {
  std::unique_ptr<TmncSQLCommand> command = vTR->CreateCommand();
  command->SetSQL(vCommand);
  command->Prepare();
  // The counter is shared with OpenTransaction: a transaction opened first gets 1 and a command
  // prepared next gets 2, so one number does not name both.
  TqmdCommand* item = FCommands.RegisterCommand(std::move(command), NextHandle());
  SyncCounts();
  return item;
}

// --- TqmdConnections ---

// The registry's item: one reference to a session.
class TqmdConnections::TqmdConnectionItem : public TprmHashItem {
 public:
  // Session must not be null: Key() reads the handle through it.
  explicit TqmdConnectionItem(TqmdConnectionPtr Session) : FSession(std::move(Session)) {}
  TprmHashKey Key() const override { return FSession->Handle(); }
  const TqmdConnectionPtr& Session() const { return FSession; }

 private:
  TqmdConnectionPtr FSession;
};

TqmdConnections::TqmdConnections() = default;

// Clear takes the registry lock itself, so the lock must not be held here.
TqmdConnections::~TqmdConnections() {
  Clear();
}

TqmdConnections& TqmdConnections::Instance() {
  // The language makes this first-use construction thread-safe; the destructor runs at process
  // exit and drops the sessions left.
  static TqmdConnections instance;
  return instance;
}

// The rules are read afresh on each call, so turning PrivateSessions on also hides sessions
// already live from other addresses. Handles issued before that have no entry in FOwners, and
// MayRecreate refuses them.
void TqmdConnections::SetRules(const TqmdSessionRules& Value) {
  TLockGuard lock(FLock);
  FRules = Value;
}

TqmdSessionRules TqmdConnections::Rules() const {
  TLockGuard lock(FLock);
  return FRules;
}

void TqmdConnections::CheckRoom() const {
  // Reserved handles count as well, or several connects under way could pass the bound together:
  // with a bound of 1000, 998 live sessions and 2 reservations refuse the next one.
  const std::size_t open = static_cast<std::size_t>(FList.Count()) + FReserved.size();
  if (FRules.MaxSessions > 0 && open >= static_cast<std::size_t>(FRules.MaxSessions))
    throw Exception(
        Format("Too many sessions (the server allows %d at once)", {FRules.MaxSessions}));
}

// Remembered handles of ended sessions count as taken too, so that a random draw does not give a
// new client a number that its former owner may still reconnect with.
bool TqmdConnections::HandleTaken(std::uint32_t vHandle) {
  return vHandle == 0 || Find(vHandle) != nullptr || FReserved.count(vHandle) != 0 ||
         FOwners.count(vHandle) != 0;
}

// The bound is checked first, so a refused connect uses up no number. The caller must follow with
// RegisterConnection or ReleaseHandle, since a reservation left behind keeps counting against the
// bound.
std::uint32_t TqmdConnections::IssueHandle(const std::string& vRemoteIP) {
  CheckRoom();
  std::uint32_t handle = 0;
  if (FRules.PrivateSessions) {
    // From the system's random source: a handle must not be guessable from one's own.
    std::random_device source;
    // Below 2^31: clients keep a handle as a signed 32-bit number.
    std::uniform_int_distribution<std::uint32_t> draw(1, INT32_MAX);
    do
      handle = draw(source);
    while (HandleTaken(handle));
    RememberOwner(handle, vRemoteIP);
  } else {
    // Past 2^32 - 1 the count starts again, around the handles still in use.
    do
      handle = ++FLastHandle;
    while (HandleTaken(handle));
  }
  FReserved.insert(handle);
  return handle;
}

void TqmdConnections::ReleaseHandle(std::uint32_t vHandle) {
  // The owner goes only if the handle was still reserved; for a registered session the call
  // changes nothing.
  if (FReserved.erase(vHandle) != 0)
    FOwners.erase(vHandle);
}

// The bound is tested last: a handle that may not be recreated gives false even when the registry
// is full, and only an allowed one can raise.
bool TqmdConnections::MayRecreate(std::uint32_t vHandle, const std::string& vRemoteIP) {
  if (vHandle == 0 || Find(vHandle) != nullptr || FReserved.count(vHandle) != 0)
    return false;
  if (FRules.PrivateSessions) {
    const auto owner = FOwners.find(vHandle);
    if (owner == FOwners.end() || owner->second != vRemoteIP)
      return false;
  } else if (vHandle > FLastHandle) {
    // With FLastHandle at 7, handle 5 passes and handle 8 is refused.
    return false;  // never issued in this run
  }
  CheckRoom();
  return true;
}

// With PrivateSessions, MayRecreate then finds no owner and refuses the handle.
void TqmdConnections::ForgetHandle(std::uint32_t vHandle) {
  FOwners.erase(vHandle);
}

void TqmdConnections::RememberOwner(std::uint32_t vHandle, const std::string& vRemoteIP) {
  FOwners[vHandle] = vRemoteIP;
  FOwnerOrder.push_back(vHandle);
  // The oldest ended handles go first; live and reserved ones are kept.
  for (std::size_t turns = FOwnerOrder.size();
       FOwnerOrder.size() > kMaxRememberedHandles && turns > 0; --turns) {
    // A live or reserved handle moves to the back, and turns limits this to one pass, or the loop
    // would not end when none can be dropped. With 65537 entries and a live oldest, that one is
    // moved, the next, if ended, is erased, and 65536 remain.
    const std::uint32_t oldest = FOwnerOrder.front();
    FOwnerOrder.pop_front();
    if (Find(oldest) != nullptr || FReserved.count(oldest) != 0)
      FOwnerOrder.push_back(oldest);
    else
      FOwners.erase(oldest);
  }
}

TqmdConnectionPtr TqmdConnections::Find(std::uint32_t vHandle) {
  auto* item = FList.FindAs<TqmdConnectionItem>(vHandle);
  // The copied pointer keeps the session valid after the caller leaves the registry lock.
  return item == nullptr ? nullptr : item->Session();
}

TqmdConnectionPtr TqmdConnections::FindFor(std::uint32_t vHandle,
                                           const std::string& vRemoteIP) const {
  const auto* item = FList.LookupAs<TqmdConnectionItem>(vHandle);
  TqmdConnectionPtr session = item == nullptr ? nullptr : item->Session();
  // Another address's session answers as a handle that does not exist.
  if (session && FRules.PrivateSessions && session->RemoteIP() != vRemoteIP)
    return nullptr;
  return session;
}

TqmdConnectionPtr TqmdConnections::RegisterConnection(std::unique_ptr<TmncSQLConnection> vConn,
                                                      std::uint32_t vHandle,
                                                      const std::string& vRemoteIP) {
  // Built before anything is registered: if the constructor raises, the list is unchanged and the
  // handle stays reserved for ReleaseHandle. The reservation is erased only after the session is
  // in the list.
  auto session = std::make_shared<TqmdConnection>(std::move(vConn), vHandle, vRemoteIP);
  FList.Add(std::make_unique<TqmdConnectionItem>(session));
  FReserved.erase(vHandle);
  WriteLogFmt("%s: Register Connection [%s]", {vRemoteIP, session->Resource()});
  return session;
}

std::vector<TqmdConnectionPtr> TqmdConnections::EnumDeadConnections() {
  std::vector<TqmdConnectionPtr> dead;
  // Walks a copy of the list, because Extract changes the list itself.
  for (const TqmdConnectionPtr& session : EnumItems()) {
    if (session->IsDead()) {
      WriteLogFmt("%s: Delete Dead [%s]", {session->RemoteIP(), session->Resource()});
      // The returned vector holds the reference taken out, so the session outlives the copy being
      // walked. The caller should let the vector go after leaving the registry lock, as the last
      // reference disconnects from the database.
      if (TqmdConnectionPtr taken = Extract(session->Handle()))
        dead.push_back(std::move(taken));
    }
  }
  return dead;
}

TqmdConnectionPtr TqmdConnections::Extract(std::uint32_t vHandle) {
  std::unique_ptr<TprmHashItem> item = FList.Extract(vHandle);
  if (!item)
    return nullptr;
  // The reference is copied into the result before the item is destroyed, so the session is not
  // freed here.
  return static_cast<TqmdConnectionItem&>(*item).Session();
}

std::vector<TqmdConnectionPtr> TqmdConnections::EnumItems() const {
  std::vector<TqmdConnectionPtr> sessions;
  sessions.reserve(static_cast<std::size_t>(FList.Count()));
  FList.Process([&sessions](TprmHashItem& item) {
    sessions.push_back(static_cast<TqmdConnectionItem&>(item).Session());
  });
  return sessions;
}

std::vector<TqmdConnectionPtr> TqmdConnections::EnumItemsFor(const std::string& vRemoteIP) const {
  std::vector<TqmdConnectionPtr> sessions = EnumItems();
  if (FRules.PrivateSessions)
    std::erase_if(sessions, [&vRemoteIP](const TqmdConnectionPtr& session) {
      return session->RemoteIP() != vRemoteIP;
    });
  return sessions;
}

void TqmdConnections::Clear() {
  std::vector<TqmdConnectionPtr> sessions;
  {
    TLockGuard lock(FLock);
    // These copies keep the sessions alive while FList.Clear() destroys the items under the lock.
    sessions = EnumItems();
    FList.Clear();
    FLastHandle = 0;
    FReserved.clear();
    FOwners.clear();
    FOwnerOrder.clear();
  }
  // The sessions go here, outside the registry lock.
  sessions.clear();
}

}  // namespace qm
