/*
 * Holds the registry of database engines and converts connection settings to and from one line of
 * text. An engine entry has two independent sides, a plain connection factory and a session
 * factory with its driver name, and either may be registered first. The public registry methods
 * take the lock and work through the helpers ending in Locked, which expect it to be held already.
 * Factories are copied out under the lock and called after it is released.
 */
#include "db/engines.h"

#include "support/text_utils.h"

namespace qm {
namespace {

std::string QuotedValue(const std::string& value) {
  std::string result = "\"";
  for (char c : value) {
    // A quote inside the value is doubled: a"b becomes "a""b", which UnquotedValue turns back into
    // a"b.
    if (c == '"')
      result += '"';
    result += c;
  }
  return result + "\"";
}

// A value without its enclosing quotes, doubled quotes inside made single again.
std::string UnquotedValue(const std::string& value) {
  // Only a value that starts and ends with the same quote character is unwrapped; a lone quote is
  // too short and comes back unchanged.
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') ||
      value.back() != value.front())
    return value;
  const char quote = value.front();
  std::string result;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    result += value[i];
    // The test on i + 2 keeps the closing quote from being taken as the second half of a pair. In
    // "a""b" (6 characters) the quote at 2 is copied, the one at 3 skipped, and the loop ends
    // before 5.
    if (value[i] == quote && i + 2 < value.size() && value[i + 1] == quote)
      ++i;
  }
  return result;
}

}  // namespace

TmncEngines& TmncEngines::Instance() {
  // Never destroyed: drivers register during static start-up, in any order, and connections
  // may be made while other static objects go away at exit.
  union NoDestructor {
    // A union does not destroy its members by itself, so the constructor has to build the registry
    // explicitly and the empty destructor leaves it alive.
    NoDestructor() : engines() {}
    ~NoDestructor() {}
    TmncEngines engines;
  };
  static NoDestructor holder;
  return holder.engines;
}

int TmncEngines::IndexOfLocked(const std::string& name) const {
  for (std::size_t i = 0; i < FEngines.size(); ++i) {
    if (SameText(FEngines[i].Name, name))
      return static_cast<int>(i);
  }
  return -1;
}

int TmncEngines::IndexOf(const std::string& name) const {
  TLockGuard lock(FLock);
  return IndexOfLocked(name);
}

// Finds the entry or appends one with both factories empty. An existing entry keeps the spelling
// of its first registration. The reference points into the shared list, so use it only while the
// lock is held.
TmncEngine& TmncEngines::EngineLocked(const std::string& name) {
  const int index = IndexOfLocked(name);
  if (index >= 0)
    return FEngines[static_cast<std::size_t>(index)];
  FEngines.push_back(TmncEngine{name, std::string(), nullptr, std::string(), nullptr});
  return FEngines.back();
}

void TmncEngines::RegisterConnection(const std::string& name, const std::string& title,
                                     TmncConnectionFactory factory) {
  TLockGuard lock(FLock);
  TmncEngine& engine = EngineLocked(name);
  if (engine.ConnectionClass)
    throw Exception(name + " is already registered");
  engine.ConnectionClass = std::move(factory);
  engine.Title = title;
}

std::unique_ptr<TmncEngine> TmncEngines::Find(const std::string& name) const {
  TLockGuard lock(FLock);
  const int index = IndexOfLocked(name);
  if (index < 0)
    return nullptr;
  // Returns a copy, which stays valid after the lock is released and does not follow later
  // registrations.
  return std::make_unique<TmncEngine>(FEngines[static_cast<std::size_t>(index)]);
}

std::unique_ptr<TmncSQLConnection> TmncEngines::CreateConnection(const std::string& name) const {
  TmncConnectionFactory factory;
  {
    // The lock covers only the copying of the factory. The factory itself runs without it, so it
    // may call the registry and does not hold up other threads.
    TLockGuard lock(FLock);
    const int index = IndexOfLocked(name);
    if (index >= 0)
      factory = FEngines[static_cast<std::size_t>(index)].ConnectionClass;
  }
  if (!factory)
    throw EmncException("Engine " + name + " not found");
  return factory();
}

TStrings TmncEngines::EnumConnections() const {
  TLockGuard lock(FLock);
  TStrings titles;
  for (const TmncEngine& engine : FEngines) {
    // Entries that have only a session side are left out.
    if (engine.ConnectionClass)
      titles.push_back(engine.Title);
  }
  return titles;
}

void TmncEngines::RegisterSession(const std::string& name, const std::string& driver,
                                  TmncSessionFactory factory) {
  TLockGuard lock(FLock);
  // Checked before EngineLocked, which may append an entry: a driver name already taken then
  // leaves the registry unchanged. Driver names compare exactly, engine names ignoring case.
  if (SessionEngineLocked(driver) != nullptr)
    throw Exception(driver + " is already registered");
  TmncEngine& engine = EngineLocked(name);
  if (engine.SessionClass)
    throw Exception(name + " is already registered");
  engine.SessionDriver = driver;
  engine.SessionClass = std::move(factory);
}

std::unique_ptr<TmncSQLConnection> TmncEngines::CreateSessionConnection(
    const std::string& driver, const TmncSessionSettings& settings) const {
  TmncSessionFactory factory;
  {
    TLockGuard lock(FLock);
    if (const TmncEngine* engine = SessionEngineLocked(driver))
      factory = engine->SessionClass;
  }
  // An unknown driver gives null here, whereas CreateConnection raises for an unknown engine.
  if (!factory)
    return nullptr;
  return factory(settings);
}

TStrings TmncEngines::SessionDrivers() const {
  return OfSessionEngines(&TmncEngine::SessionDriver);
}

TStrings TmncEngines::SessionEngines() const {
  return OfSessionEngines(&TmncEngine::Name);
}

std::string TmncEngines::SessionEngineOf(const std::string& driver) const {
  TLockGuard lock(FLock);
  const TmncEngine* engine = SessionEngineLocked(driver);
  return engine != nullptr ? engine->Name : std::string();
}

// The caller must hold the lock and copy what it needs before releasing it, because the pointer
// leads into the shared list.
const TmncEngine* TmncEngines::SessionEngineLocked(const std::string& driver) const {
  for (const TmncEngine& engine : FEngines) {
    if (engine.SessionClass && engine.SessionDriver == driver)
      return &engine;
  }
  return nullptr;
}

// The member pointer selects which string is collected. Both callers walk the entries in the same
// order, so the driver and engine lists match index by index if no registration comes between.
TStrings TmncEngines::OfSessionEngines(std::string TmncEngine::*field) const {
  TLockGuard lock(FLock);
  TStrings values;
  for (const TmncEngine& engine : FEngines) {
    if (engine.SessionClass)
      values.push_back(engine.*field);
  }
  return values;
}

void SetSessionServer(TmncConnection& connection, const TmncSessionSettings& settings,
                      const std::string& host_setting) {
  connection.SetResource(settings.Resource);
  // Without a configured host the local machine is used. The server setters raise on a connected
  // connection, so this has to run before Connect.
  connection.SetHost(FirstNonEmpty({settings.ServerSetting(host_setting), "127.0.0.1"}));
  connection.SetPort(settings.Port);
  connection.SetUserName(settings.UserName);
  connection.SetPassword(settings.Password);
}

std::string ComposeConnectionString(const std::string& engine, const std::string& resource,
                                    const std::string& host, const std::string& port,
                                    const std::string& user, const std::string& password,
                                    const std::string& role) {
  // Every value is quoted, even an empty one, so that commas and equal signs inside it can be told
  // from those of the format.
  return "Resource=" + QuotedValue(resource) + ",Engine=" + QuotedValue(engine) +
         ",Host=" + QuotedValue(host) + ",Port=" + QuotedValue(port) +
         ",User=" + QuotedValue(user) + ",Password=" + QuotedValue(password) +
         ",Role=" + QuotedValue(role);
}

std::string ComposeConnectionString(const TmncConnection& connection) {
  return ComposeConnectionString(connection.EngineName(), connection.Resource(), connection.Host(),
                                 connection.Port(), connection.UserName(), connection.Password(),
                                 connection.Role());
}

TmncConnectionParts DecomposeConnectionString(const std::string& composed) {
  TmncConnectionParts parts;
  TStrings items;
  try {
    StrToStrings(composed, items, ",", " \t\r\n", "\"'");
  } catch (const std::exception&) {
    // Text that cannot be split gives empty parts instead of an exception.
    return parts;
  }
  for (const std::string& item : items) {
    // Splits at the first equal sign only, so a value may contain more of them: Password="a=b"
    // yields a=b. Items without one are skipped.
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string key = Trim(item.substr(0, eq));
    const std::string value = UnquotedValue(Trim(item.substr(eq + 1)));
    struct Slot {
      const char* key;
      std::string* out;
    } slots[] = {{"Resource", &parts.Resource}, {"Engine", &parts.Engine},
                 {"Host", &parts.Host},         {"Port", &parts.Port},
                 {"User", &parts.User},         {"Password", &parts.Password},
                 {"Role", &parts.Role}};
    for (const Slot& slot : slots) {
      // Keys match ignoring case and unknown keys are dropped. The first non-empty value wins:
      // Host="",Host="a",Host="b" gives a.
      if (SameText(key, slot.key) && slot.out->empty())
        *slot.out = value;
    }
  }
  return parts;
}

}  // namespace qm
