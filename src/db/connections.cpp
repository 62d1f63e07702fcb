/*
 * Carries the life cycle shared by connections, transactions and commands, while work on the
 * engine goes through hooks such as DoConnect, DoStart and DoExecute. A command links to a
 * transaction, and a transaction enters the list of its connection. Transactions with sbhEmulate
 * share one real transaction through FStartCount and FEmulatedAction of their connection. A
 * command goes from Parse and Prepare to InternalExecute, then row by row through Next or Fetch
 * until FDone; after Close it has to be prepared again.
 */
#include "db/connections.h"

#include <atomic>

#include "support/text_utils.h"

namespace qm {

// ---- Links ----

TmncLinkObject::~TmncLinkObject() {
  SetLink(nullptr);
}

void TmncLinkObject::SetLink(TmncLinksObject* value) {
  if (value == FLink)
    return;
  if (FLink != nullptr)
    FLink->Links().Extract(this);
  FLink = value;
  if (FLink != nullptr)
    FLink->Links().Add(this);
}

void TmncLinks::Close() {
  for (int i = 0; i < Count(); ++i)
    Items(i)->SetActive(false);
}

// Each SetLink(nullptr) takes the item out of this list, so the next one moves to index 0;
// counting upwards would skip every second item.
void TmncLinks::Unlink() {
  while (Count() > 0)
    Items(0)->SetLink(nullptr);
}

// ---- TmncTransactions ----

bool TmncTransactions::IsAnyActive() const {
  for (TmncTransaction* transaction : *this) {
    if (transaction->Active())
      return true;
  }
  return false;
}

// The try stands inside the loop, so one transaction that fails to stop does not keep the later
// ones from being stopped.
void TmncTransactions::StopAll() {
  for (int i = 0; i < Count(); ++i) {
    TmncTransaction* transaction = Items(i);
    try {
      if (transaction->Active())
        transaction->Stop();
    } catch (...) {
      // The connection is going away; a failed final commit cannot be reported from here.
    }
  }
}

// ---- TmncConnection ----

namespace {
std::atomic<int> gDefaultConnectTimeout{15};
}  // namespace

int TmncConnection::DefaultConnectTimeout() {
  return gDefaultConnectTimeout.load();
}

void TmncConnection::SetDefaultConnectTimeout(int seconds) {
  gDefaultConnectTimeout.store(seconds < 0 ? 0 : seconds);
}

TmncConnection::TmncConnection() : FParams([this] { CheckChangeable(); }) {}

TmncConnection::~TmncConnection() {
  if (!FDestroying) {
    // Without the engine's BeforeDestruction only the links can be undone.
    FDestroying = true;
    while (FTransactions.Count() > 0)
      FTransactions.Items(0)->SetConnection(nullptr);
  }
}

// Has to run before the destructor, while the derived class and its hooks still exist.
// Transactions stop while the connection is open, then they are detached, and only then the
// connection closes. FDestroying turns a second call, and the destructor's own cleanup, into
// nothing.
void TmncConnection::BeforeDestruction() {
  if (FDestroying)
    return;
  FDestroying = true;
  FTransactions.StopAll();
  while (FTransactions.Count() > 0)
    FTransactions.Items(0)->SetConnection(nullptr);
  try {
    if (Connected())
      Disconnect();
  } catch (...) {
    // Destruction never throws.
  }
}

bool TmncConnection::IsStrict() const {
  return FMode.Contains(mcmStrict) || Capabilities().Contains(ccStrict);
}

void TmncConnection::Connect() {
  DoBeforeConnect();
  if (Connected())
    throw EmncException("Connection is connected");
  DoConnect();
  // DoConnect may return without a connection; the notifications are then left out and the caller
  // has to ask Connected().
  if (Connected()) {
    DoConnected();
    if (FOnConnected)
      FOnConnected(*this);
  }
}

void TmncConnection::Disconnect() {
  if (!Connected())
    throw EmncException("Connection is not connected");
  DoDisconnect();
  if (Connected())
    return;
  DoDisconnected();
  if (FOnDisconnected)
    FOnDisconnected(*this);
}

void TmncConnection::SetConnected(bool value) {
  if (value == Connected())
    return;
  if (value)
    Connect();
  else
    Disconnect();
}

void TmncConnection::CheckConnected() const {
  if (!Connected())
    throw EmncException("Connection is not connected");
}

void TmncConnection::CheckDisconnected() const {
  if (Connected())
    throw EmncException("Connection is connected");
}

void TmncConnection::CheckChangeable() const {
  CheckDisconnected();
}

// The setters from here to SetRole check before they write, so a refused change leaves the old
// value and FParamsChanged as they were.
void TmncConnection::SetServerInfo(const TmncServerInfo& value) {
  CheckChangeable();
  FServerInfo = value;
  FParamsChanged = true;
}

void TmncConnection::SetHost(const std::string& value) {
  CheckChangeable();
  FServerInfo.Host = value;
  FParamsChanged = true;
}

void TmncConnection::SetPort(const std::string& value) {
  CheckChangeable();
  FServerInfo.Port = value;
  FParamsChanged = true;
}

void TmncConnection::SetUserName(const std::string& value) {
  CheckChangeable();
  FServerInfo.UserName = value;
  FParamsChanged = true;
}

void TmncConnection::SetPassword(const std::string& value) {
  CheckChangeable();
  FServerInfo.Password = value;
  FParamsChanged = true;
}

void TmncConnection::SetRole(const std::string& value) {
  CheckChangeable();
  FServerInfo.Role = value;
  FParamsChanged = true;
}

void TmncConnection::SetState(TmncState state) {
  if (static_cast<int>(state) <= 7)
    FStates.Include(state);
}

// ---- TmncTransaction ----

namespace {

// With ccTransaction alone the result holds sbhEmulate, with ccMultiTransaction as well
// sbhMultiple, and without ccTransaction neither: such a transaction only counts its starts. The
// constructor reads this once; SetConnection does not work it out again.
TmncTransactionBehaviors BehaviorsOf(const TmncConnection* connection) {
  TmncTransactionBehaviors behaviors;
  if (connection == nullptr)
    return behaviors;
  const TmncCapabilities caps = connection->Capabilities();
  if (caps.Contains(ccStrict))
    behaviors.Include(sbhStrict);
  if (caps.Contains(ccTransaction))
    behaviors.Include(caps.Contains(ccMultiTransaction) ? sbhMultiple : sbhEmulate);
  return behaviors;
}

}  // namespace

TmncTransaction::TmncTransaction(TmncConnection* connection)
    : TmncTransaction(connection, BehaviorsOf(connection)) {}

TmncTransaction::TmncTransaction(TmncConnection* connection, TmncTransactionBehaviors behaviors)
    : FParams([this] { CheckInactive(); }), FBehaviors(behaviors) {
  SetConnection(connection);
}

TmncTransaction::~TmncTransaction() {
  if (!FDestroying) {
    FDestroying = true;
    Links().Unlink();
    SetConnection(nullptr);
  }
}

void TmncTransaction::BeforeDestruction() {
  if (FDestroying)
    return;
  FDestroying = true;
  // Stop has to come before SetConnection(nullptr), since InternalStop without a connection only
  // lowers a count and does not reach the engine.
  try {
    if (Active())
      Stop();
  } catch (...) {
    // Destruction never throws.
  }
  Links().Unlink();
  SetConnection(nullptr);
}

// The old connection's list is left while FConnection still points to it. ConnectionChanged comes
// last, so it sees the new value, which may be null.
void TmncTransaction::SetConnection(TmncConnection* value) {
  if (value == FConnection)
    return;
  if (FConnection != nullptr)
    FConnection->FTransactions.Extract(this);
  FConnection = value;
  if (FConnection != nullptr)
    FConnection->FTransactions.Add(this);
  ConnectionChanged();
}

void TmncTransaction::SetActive(bool value) {
  if (value == Active())
    return;
  if (value)
    Start();
  else
    Stop();
}

void TmncTransaction::CheckActive() const {
  if (!Active())
    throw EmncException("Transaction is not active/opened");
}

void TmncTransaction::CheckInactive() const {
  if (Active())
    throw EmncException("Transaction is active/opened");
}

// With sbhMultiple each start calls DoStart; with sbhEmulate only the one that finds the
// connection's count at 0 does, and later ones join it. The counts rise after DoStart, so a start
// that throws is not counted.
void TmncTransaction::InternalStart() {
  if (FConnection == nullptr)
    throw EmncException("Connection is not connected");
  if (FConnection->IsStrict()) {
    if (Active())
      throw EmncException("Transaction is already active.");
    if (!FConnection->Connected())
      throw EmncException("Connection is not connected");
  }
  if (!FIsInit) {
    DoInit();
    FIsInit = true;
  }
  if (FBehaviors.Contains(sbhEmulate)) {
    if (FConnection->FStartCount == 0) {
      // A new shared transaction begins with sdaCommit, so the outcome of the previous one does
      // not carry over.
      FConnection->FEmulatedAction = sdaCommit;
      DoStart();
    }
    FConnection->FStartCount++;
  } else if (FBehaviors.Contains(sbhMultiple)) {
    DoStart();
  }
  FStartCount++;
}

// With sbhEmulate only the last of the sharers' final stops reaches the engine: from a shared
// count of 2, the first stop lowers it to 1 and the second calls DoStop. A retaining stop goes to
// the engine at once and leaves the counts alone.
void TmncTransaction::InternalStop(TmncTransactionAction how, bool retaining) {
  if (FConnection == nullptr) {
    // Left behind by a connection that is gone: nothing can reach the engine any more.
    if (!retaining && FStartCount > 0)
      FStartCount--;
    return;
  }
  if (FConnection->IsStrict() && !Active())
    throw EmncException("Oops you have not started it yet!");
  if (FBehaviors.Contains(sbhEmulate)) {
    if (retaining) {
      DoStop(how, true);
    } else {
      int& shared = FConnection->FStartCount;
      if (shared == 0)
        throw EmncException("Transaction not started yet!");
      TmncTransactionAction& outcome = FConnection->FEmulatedAction;
      // The greater of the two actions wins and is remembered, so a first stop with an action
      // above sdaCommit still decides when the last one asks for sdaCommit.
      if (how < outcome)
        how = outcome;
      else
        outcome = how;
      if (shared == 1) {
        DoStop(how, false);
        shared = 0;
      } else {
        shared--;
      }
    }
  } else if (FBehaviors.Contains(sbhMultiple)) {
    DoStop(how, retaining);
  }
  if (!retaining && FStartCount > 0)
    FStartCount--;
}

// ---- TmncCommandEnumerator ----

TmncCommandEnumerator::TmncCommandEnumerator(TmncCommand& command) : FCommand(command) {
  if (!FCommand.FExecuted)
    FCommand.Execute(true);
}

bool TmncCommandEnumerator::MoveNext() {
  return FCommand.Fetch();
}

TmncFields* TmncCommandEnumerator::Current() const {
  return FCommand.Fields();
}

// ---- TmncCommand ----

TmncCommand::TmncCommand(TmncTransaction* transaction) {
  SetLink(transaction);
}

TmncCommand::~TmncCommand() {
  FDestroying = true;
  SetLink(nullptr);
}

void TmncCommand::BeforeDestruction() {
  if (FDestroying)
    return;
  FDestroying = true;
  try {
    SetActive(false);
  } catch (...) {
    // Destruction never throws.
  }
  SetLink(nullptr);
}

TmncTransaction* TmncCommand::Transaction() const {
  return static_cast<TmncTransaction*>(FLink);
}

void TmncCommand::SetRequest(const std::string& text) {
  FRequest = text;
  DoUnparse();
}

void TmncCommand::AddRequestLine(const std::string& line) {
  if (!FRequest.empty())
    FRequest += '\n';
  FRequest += line;
  DoUnparse();
}

void TmncCommand::SetActive(bool value) {
  if (value == Active())
    return;
  if (value)
    Execute();
  else
    Close();
}

// New text makes the parsed and prepared forms stale. Close already unprepares, so the second
// branch serves a command that is prepared but not active.
void TmncCommand::DoUnparse() {
  FParsed = false;
  if (Active()) {
    Close();
  } else if (FPrepared) {
    DoUnprepare();
    FPrepared = false;
  }
}

void TmncCommand::Parse() {
  DoParse();
  FParsed = true;
}

// Throws when already prepared, so callers here test FPrepared first. FParsed outlives Close, so
// unchanged text is not parsed again.
void TmncCommand::Prepare() {
  if (FPrepared)
    throw EmncException("Command is already prepared!");
  if (Transaction() == nullptr)
    throw EmncException("Transaction not assigned");
  if (!FParsed)
    Parse();
  DoPrepare();
  FPrepared = true;
  Params().Clean();
}

// FIndex starts at -1 so that the first Next makes it 0. With next set, the first row is loaded
// here, and clearing FFetched tells Fetch to hand that row out before moving on.
bool TmncCommand::InternalExecute(bool next) {
  FIndex = -1;
  if (!FPrepared)
    Prepare();
  FReady = true;
  FDone = false;
  DoExecute();
  FExecuted = true;
  if (next && !FDone) {
    const bool result = Next();
    FFetched = false;
    return result;
  }
  FIndex++;
  return !FDone;
}

// FReady goes false only after DoNext, so the hook still finds it true for the first row. At the
// end FIndex stays on the last row.
bool TmncCommand::Next() {
  DoNext();
  FReady = false;
  FFetched = true;
  if (!FDone)
    FIndex++;
  return !FDone;
}

// For two rows, the first call executes and returns row 0, the second moves to row 1, the third
// finds FDone, closes and returns false. Stop there: Close clears FExecuted, so one more call
// would execute the request again.
bool TmncCommand::Fetch() {
  if (!FExecuted)
    InternalExecute(true);
  bool result;
  if (FFetched) {
    result = Next();
  } else {
    FFetched = true;
    result = !FDone;
  }
  if (!result)
    Close();
  return result;
}

// Drops the prepared form too, with DoClose before DoUnprepare; the request and FParsed remain for
// the next Prepare.
void TmncCommand::Close() {
  FReady = true;
  FDone = true;
  FExecuted = false;
  DoClose();
  if (FPrepared)
    DoUnprepare();
  FPrepared = false;
  FIndex = 0;
}

void TmncCommand::Clear() {
  SetRequest(std::string());
  FPrepared = false;
  if (FParams)
    FParams->Clear();
  if (FBinds)
    FBinds->Clear();
}

void TmncCommand::CheckActive() const {
  if (!Active())
    throw EmncException("Command is not active/opened");
}

void TmncCommand::CheckInactive() const {
  if (Active())
    throw EmncException("Command is active/opened");
}

TmncField* TmncCommand::Field(std::string_view name) const {
  return FFields ? FFields->Field(name) : nullptr;
}

TmncField* TmncCommand::FieldItem(int index) const {
  if (!FFields)
    throw EmncException("Fields is nil");
  return FFields->Items(index);
}

TmncParam* TmncCommand::Param(std::string_view name) {
  if (!FPrepared)
    Prepare();
  return Params().Param(name);
}

Variant TmncCommand::Values(std::string_view name) {
  if (!FPrepared)
    Prepare();
  if (!FFields)
    throw EmncException("Current record not found");
  return FFields->Values(name);
}

// Made on first use, as a constructor would not reach a CreateColumns overridden by a derived
// class; Params and Binds work alike.
TmncColumns& TmncCommand::Columns() {
  if (!FColumns)
    FColumns = CreateColumns();
  return *FColumns;
}

void TmncCommand::SetFields(std::unique_ptr<TmncFields> value) {
  FFields = std::move(value);
}

TmncParams& TmncCommand::Params() {
  if (!FParams)
    FParams = CreateParams();
  return *FParams;
}

TmncBinds& TmncCommand::Binds() {
  if (!FBinds)
    FBinds = CreateBinds();
  return *FBinds;
}

std::unique_ptr<TmncColumns> TmncCommand::CreateColumns() {
  return std::make_unique<TmncColumns>();
}

std::unique_ptr<TmncBinds> TmncCommand::CreateBinds() {
  return std::make_unique<TmncBinds>();
}

// Writes the current row and those after it, so rows already passed are missing, and leaves the
// command at its end but not closed. With asObject and rows "data" the array is wrapped as
// {"data": [...]}.
std::string TmncCommand::AsJson(TmncFetchOptions options, const std::string& rows) {
  if (!FFields)
    return std::string();
  std::string out = options.Contains(asObject) ? "{\"" + EscapeJson(rows) + "\": [\n" : "[\n";
  bool first_row = true;
  while (!FDone && FFields) {
    if (!first_row)
      out += ",\n";
    first_row = false;
    if (options.Contains(asIndex))
      out += "{ \"index\":\"" + std::to_string(FIndex) + "\",";
    else
      out += "{";
    for (int i = 0; i < FFields->Count(); ++i) {
      const TmncField* field = FFields->Items(i);
      if (i > 0)
        out += ",";
      out += "\"" + EscapeJson(field->Name()) + "\":";
      // The field's own type; a field that never got one is described by its column.
      TmnDataType type = field->DataType();
      if (type == dtUnknown && field->Column() != nullptr)
        type = field->Column()->DataType();
      // These four types are written bare, with null for a missing value; the rest become escaped
      // strings.
      if (type == dtBoolean || type == dtInteger || type == dtCurrency || type == dtFloat)
        out += field->IsNull() ? std::string("null") : field->AsText();
      else
        out += "\"" + EscapeJson(field->AsText()) + "\"";
    }
    out += "}";
    Next();
  }
  out += "\n]";
  if (options.Contains(asObject))
    out += "}";
  return out;
}

// Reads on from the current row like AsJson. Line breaks go between rows, so the last has none:
// names a and b and one row 1, 2 give "a,b\n1,2" with "," as delimiter.
std::string TmncCommand::AsCSV(TmncFetchOptions options, const std::string& delimiter) {
  if (!FFields)
    return std::string();
  std::string out;
  if (options.Contains(asNames)) {
    for (int i = 0; i < FFields->Count(); ++i) {
      if (i > 0)
        out += delimiter;
      out += FFields->Items(i)->Name();
    }
    out += "\n";
  }
  bool first_row = true;
  while (!FDone && FFields) {
    if (!first_row)
      out += "\n";
    first_row = false;
    for (int i = 0; i < FFields->Count(); ++i) {
      if (i > 0)
        out += delimiter;
      out += FFields->Items(i)->AsText();
    }
    Next();
  }
  return out;
}

}  // namespace qm
