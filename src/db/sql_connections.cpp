/*
 * Carries out the engine-independent part of SQL connections, transactions and commands, and runs
 * line scripts through them. A connection makes transactions and a transaction makes commands,
 * with the engine's share behind virtual calls such as DoCreateTransaction and DoCreateCommand.
 * The script runners feed lines to a LineScript, which gathers them in the command's own text,
 * executes at a terminator and adds the statement number to an error. DoParse fills the processed
 * SQL and DoUnparse empties it. The reconnect handler is shared by all connections.
 */
#include "db/sql_connections.h"

#include <atomic>
#include <fstream>

#include "db/dispatchers.h"

namespace qm {
namespace {

// Atomic because one thread may install a handler while another is in Reconnect; null means none.
std::atomic<TmncReconnectProc> g_reconnect_handler{nullptr};

// Re-raises the exception being handled with `suffix` appended to its message. The system's own
// classes keep their class; anything else becomes an Exception.
[[noreturn]] void RethrowWithSuffix(const std::string& suffix) {
  // Rethrowing finds the class of the current exception, so this may be called only while one is
  // being handled; otherwise "throw;" ends the program. The clauses go from specific to general
  // because the first match wins, and an unlisted subclass comes out as the first listed base that
  // matches.
  try {
    throw;
  } catch (const EmncException& e) {
    throw EmncException(e.Message() + suffix);
  } catch (const EprmException& e) {
    throw EprmException(e.Message() + suffix);
  } catch (const EVariantError& e) {
    throw EVariantError(e.Message() + suffix);
  } catch (const EConvertError& e) {
    throw EConvertError(e.Message() + suffix);
  } catch (const EmnException& e) {
    throw EmnException(e.Message() + suffix);
  } catch (const Exception& e) {
    throw Exception(e.Message() + suffix);
  } catch (const std::exception& e) {
    throw Exception(std::string(e.what()) + suffix);
  }
}

bool EndsWithIgnoreCase(const std::string& line, const std::string& terminator) {
  // The size test must come first: for a shorter line the subtraction would wrap around and substr
  // would throw.
  return line.size() >= terminator.size() &&
         SameText(std::string_view(line).substr(line.size() - terminator.size()), terminator);
}

// The line-script loop shared by the three runners. `run` executes the collected statement.
class LineScript {
 public:
  LineScript(TmncSQLCommand& command, const std::string& terminator, bool trim_lines,
             std::function<void()> after_statement, std::string error_separator)
      : command_(command),
        terminator_(terminator),
        trim_lines_(trim_lines),
        after_statement_(std::move(after_statement)),
        error_separator_(std::move(error_separator)) {}

  void Line(std::string line) {
    if (trim_lines_) {
      line = Trim(line);
      if (line.empty())
        return;
    }
    // The terminator counts only at the end of a line: with ";", the line "a; b;" is sent as the
    // one statement "a; b", and a lone ";" runs what was gathered before. Without trimming, a
    // space after the terminator keeps the statement open.
    if (EndsWithIgnoreCase(line, terminator_)) {
      const std::string before = Trim(line.substr(0, line.size() - terminator_.size()));
      if (!before.empty())
        command_.AddSQL(before);
      Run();
    } else {
      command_.AddSQL(line);
    }
  }

  // Runs what is left after the last line.
  void Finish() { Run(); }

 private:
  // Finish also comes here, so the last statement needs no terminator; when it had one, the text
  // is already empty and nothing is sent.
  void Run() {
    // A statement made only of blank lines is not sent.
    if (Trim(command_.SQL()).empty()) {
      // The counter stays as it is: in the lines "a;", ";", "b;" the statement b is number 2.
      command_.SetSQL(std::string());
      return;
    }
    try {
      command_.Execute();
    } catch (...) {
      RethrowWithSuffix(error_separator_ + " on script number " + std::to_string(counter_));
    }
    counter_++;
    // The result is closed before the text is cleared and before after_statement_ may commit.
    if (command_.Active())
      command_.Close();
    command_.SetSQL(std::string());
    if (after_statement_)
      after_statement_();
  }

  TmncSQLCommand& command_;
  // Only a reference, so the caller's string must outlive the script.
  const std::string& terminator_;
  bool trim_lines_;
  std::function<void()> after_statement_;
  std::string error_separator_;
  int counter_ = 1;
};

}  // namespace

// ---- TmncSQLConnection ----

void SetReconnectHandler(TmncReconnectProc handler) {
  g_reconnect_handler.store(handler);
}

TmncSQLConnection::TmncSQLConnection() : FDispatchers(std::make_unique<TDBDispatchers>(this)) {}

TmncSQLConnection::~TmncSQLConnection() {
  FDispatchers.reset();
}

void TmncSQLConnection::BeforeDestruction() {
  // The dispatchers were given this connection, so they go before the base class's step.
  // Dispatchers() must not be called afterwards, as it dereferences the pointer that is now null.
  FDispatchers.reset();
  TmncConnection::BeforeDestruction();
}

std::unique_ptr<TmncSQLTransaction> TmncSQLConnection::CreateTransaction() {
  std::unique_ptr<TmncSQLTransaction> transaction = DoCreateTransaction();
  if (AutoStart())
    transaction->Start();
  return transaction;
}

std::int64_t TmncSQLConnection::NextID(const std::string& name, int step) {
  const std::string sql = GetNextIDSQL(name, step);
  if (sql.empty())
    return 0;
  // Calling DoCreateTransaction directly leaves out the AutoStart step. The command is declared
  // after the transaction, so it is freed first.
  std::unique_ptr<TmncSQLTransaction> transaction = DoCreateTransaction();
  std::unique_ptr<TmncSQLCommand> command = transaction->CreateCommand(sql);
  std::int64_t result = 0;
  if (command->Execute() && command->Fields() != nullptr && command->Fields()->Count() > 0)
    result = command->Fields()->Items(0)->AsInt64();
  return result;
}

void TmncSQLConnection::Execute(const std::string& sql) {
  if (Connected())
    DirectExecute(sql);
}

std::unique_ptr<TmncSQLConnection> TmncSQLConnection::Clone(const std::string& resource,
                                                            bool auto_connect) {
  try {
    std::unique_ptr<TmncSQLConnection> clone = CreateSameClass();
    if (!clone)
      return nullptr;
    clone->SetResource(resource);
    clone->SetHost(Host());
    clone->SetPort(Port());
    clone->SetUserName(UserName());
    clone->SetPassword(Password());
    clone->AssignClone(*this);
    // Connecting comes last so that the settings copied by AssignClone are already in place.
    if (auto_connect)
      clone->Connect();
    return clone;
  } catch (...) {
    return nullptr;
  }
}

void TmncSQLConnection::CloneExecute(const std::string& resource, const std::string& sql) {
  // Clone turns every exception into nil, so it is told not to connect; connecting below lets the
  // engine's error reach the caller.
  std::unique_ptr<TmncSQLConnection> clone = Clone(resource, false);
  if (!clone)
    throw EmncException("Can not clone connection of " + EngineName());
  clone->Connect();
  clone->Execute(sql);
}

void TmncSQLConnection::AssignClone(const TmncSQLConnection&) {}

std::string TmncSQLConnection::GetNextIDSQL(const std::string&, int) {
  return std::string();
}

void TmncSQLConnection::DirectExecute(const std::string&) {
  throw Exception("Execute is not suported in " + EngineName());
}

void TmncSQLConnection::Reconnect() {
  if (TestConnected())
    return;
  FIsReconnecting = true;
  // The destructor runs whether the handler returns or throws, and clears the mark only if the
  // connection tests as connected. It swallows errors because an exception leaving a destructor
  // would end the program.
  struct ClearWhenRestored {
    TmncSQLConnection& connection;
    ~ClearWhenRestored() {
      try {
        if (connection.TestConnected())
          connection.FIsReconnecting = false;
      } catch (...) {
      }
    }
  } guard{*this};
  if (TmncReconnectProc handler = g_reconnect_handler.load())
    handler(*this);
}

// ---- TmncSQLTransaction ----

TmncSQLTransaction::TmncSQLTransaction(TmncConnection* connection) : TmncTransaction(connection) {
  // A virtual call in the base constructor cannot reach this override, so both constructors look
  // up the SQL connection themselves.
  TmncSQLTransaction::ConnectionChanged();
}

TmncSQLTransaction::TmncSQLTransaction(TmncConnection* connection,
                                       TmncTransactionBehaviors behaviors)
    : TmncTransaction(connection, behaviors) {
  TmncSQLTransaction::ConnectionChanged();
}

void TmncSQLTransaction::ConnectionChanged() {
  FSQLConnection = dynamic_cast<TmncSQLConnection*>(TmncTransaction::Connection());
}

std::unique_ptr<TmncSQLCommand> TmncSQLTransaction::CreateCommand(const std::string& sql) {
  std::unique_ptr<TmncSQLCommand> command = DoCreateCommand();
  if (!sql.empty())
    command->SetSQL(sql);
  return command;
}

void TmncSQLTransaction::Execute(const std::string& sql) {
  std::unique_ptr<TmncSQLCommand> command = CreateCommand();
  command->SetExecuteOnce();
  command->SetSQL(sql);
  command->Execute();
}

namespace {

// Hands the lines that `feed` gives to a line script over a fresh command of `transaction`,
// committing (retaining) after every statement when `auto_commit` is set.
template <typename Feed>
void RunTransactionScript(TmncSQLTransaction& transaction, bool auto_commit,
                          const std::string& terminator, const char* error_separator, Feed&& feed) {
  std::unique_ptr<TmncSQLCommand> command = transaction.CreateCommand();
  command->SetExecuteOnce();
  // With processing off, a "?" inside a script's string literal is not taken for a parameter
  // marker.
  command->SetProcessSQL(false);
  LineScript script(
      *command, terminator, true,
      [&transaction, auto_commit] {
        if (auto_commit)
          transaction.CommitRetaining();
      },
      error_separator);
  feed(script);
  script.Finish();
}

}  // namespace

void TmncSQLTransaction::ExecuteScript(const TStrings& lines, bool auto_commit,
                                       const std::string& terminator) {
  RunTransactionScript(*this, auto_commit, terminator, "\r", [&](LineScript& script) {
    for (const std::string& line : lines)
      script.Line(line);
  });
}

void TmncSQLTransaction::ExecuteFile(const std::string& file_name, bool auto_commit,
                                     const std::string& terminator) {
  // Binary mode leaves line ends as they are and getline splits at "\n", so the "\r" of a CRLF
  // file is left for the script's trimming to remove.
  std::ifstream file(file_name, std::ios::binary);
  if (!file)
    throw EmncException("Cannot open file \"" + file_name + "\"");
  RunTransactionScript(*this, auto_commit, terminator, "\r\n", [&](LineScript& script) {
    std::string line;
    bool first = true;
    while (std::getline(file, line)) {
      if (first && line.rfind("\xEF\xBB\xBF", 0) == 0)
        line.erase(0, 3);  // a UTF-8 byte-order mark
      first = false;
      script.Line(line);
    }
  });
}

// ---- TmncSQLCommand ----

TmncSQLCommand::TmncSQLCommand(TmncSQLTransaction* transaction) : TmncCommand(transaction) {}

TmncSQLCommand::~TmncSQLCommand() = default;

TmncSQLTransaction* TmncSQLCommand::Transaction() const {
  // The cast is unchecked and relies on the command having been given a TmncSQLTransaction, the
  // type its constructor takes.
  return static_cast<TmncSQLTransaction*>(TmncCommand::Transaction());
}

void TmncSQLCommand::Prepare(const std::string& sql) {
  SetSQL(sql);
  Prepare();
}

TmncProcessedSQL& TmncSQLCommand::ProcessedSQL() {
  // Created at first use, because a constructor could not reach an engine's override of
  // CreateProcessedSQL.
  if (!FProcessedSQL)
    FProcessedSQL = CreateProcessedSQL();
  return *FProcessedSQL;
}

std::unique_ptr<TmncProcessedSQL> TmncSQLCommand::CreateProcessedSQL() {
  return std::make_unique<TmncProcessedSQLText>();
}

void TmncSQLCommand::DoParse() {
  const TmncParseOptions options = GetParseOptions();
  if (!options.Contains(psoSkip))
    ProcessedSQL().Parse(*this, options);
}

void TmncSQLCommand::DoUnparse() {
  // Tests the pointer instead of calling ProcessedSQL(), which would create an object only to
  // empty it.
  if (FProcessedSQL)
    FProcessedSQL->Clear();
  TmncCommand::DoUnparse();
}

void TmncSQLCommand::ExecuteScript(const TStrings& lines, const std::string& terminator) {
  // Lines are added to this command's own text, so text set beforehand would become part of the
  // first statement.
  LineScript script(*this, terminator, false, nullptr, "\r");
  for (const std::string& line : lines)
    script.Line(line);
  script.Finish();
}

}  // namespace qm
