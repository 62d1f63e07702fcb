/*
 * Splits a text into statements at a separator character and runs them in order through a single
 * command. First and Next set the start position and let Measure find the length, which
 * SQLStatement then reads, so First has to follow Write. DoExecuteScript drives this loop and ends
 * it at the first failing statement.
 */
#include "db/db_script.h"

#include <algorithm>

#include "db/sql_connections.h"
#include "support/log.h"

namespace qm {

void TprmSQLScriptBuffer::First() {
  FPos = 0;
  Measure();
}

void TprmSQLScriptBuffer::Next() {
  // The extra 1 steps over the separator: in "ab^c" the position goes from 0 to 0 + 2 + 1 = 3.
  // Behind the last statement min holds it at the text size, where Eof is true.
  FPos = std::min(FText.size(), FPos + FStatementLen + 1);
  Measure();
}

void TprmSQLScriptBuffer::Measure() {
  bool quoted = false;
  size_t end = FPos;
  while (end < FText.size()) {
    const char c = FText[end];
    // A doubled quote inside a literal toggles twice and leaves the state as it was; an unclosed
    // quote makes the rest of the text one statement.
    if (c == '\'')
      quoted = !quoted;
    else if (c == FSeparator && !quoted)
      break;
    ++end;
  }
  FStatementLen = end - FPos;
}

std::string TprmSQLScriptBuffer::SQLStatement() const {
  if (Eof())
    return std::string();
  const std::string statement = FText.substr(FPos, FStatementLen);
  const bool blank = std::all_of(statement.begin(), statement.end(),
                                 [](char c) { return c == ' ' || c == '\r' || c == '\n'; });
  return blank ? std::string() : statement;
}

int TprmSQLScriptBuffer::StatementCount() const {
  if (FText.empty())
    return 0;
  return static_cast<int>(std::count(FText.begin(), FText.end(), FSeparator)) + 1;
}

void TprmDBScript::DoExecuteScript(TmncSQLTransaction* transaction, const std::string& script,
                                   const std::string& /*name*/) {
  if (transaction == nullptr)
    throw EmncException("Transaction not assigned");
  TprmSQLScriptBuffer buffer;
  std::unique_ptr<TmncSQLCommand> command = transaction->CreateCommand();
  // Each statement runs once: no engine needs to keep it prepared.
  command->SetExecuteOnce();
  TLogTick tick([&] { return Format("Script Count [%d]", {buffer.StatementCount()}); });

  buffer.Write(script);
  buffer.First();
  while (!buffer.Eof()) {
    const std::string statement = buffer.SQLStatement();
    if (!statement.empty()) {
      try {
        command->Close();
        command->SetSQL(statement);
        command->Execute();
      } catch (const std::exception& e) {
        throw Exception("Error [" + std::string(e.what()) + "]: " + statement);
      }
    }
    buffer.Next();
  }
}

}  // namespace qm
