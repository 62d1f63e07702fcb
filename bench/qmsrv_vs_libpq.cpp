// qmsrv_bench: what a request through qmsrv costs next to the direct paths on the same machine.
//
// Through qmsrv means the client library: "ExecuteSQL" on an open session, reply received and
// result block decoded into rows. The direct paths are libpq on its own connection to the same
// PostgreSQL server, the same SQLite query run in this process through the database layer, and
// PgBouncer in front of the same PostgreSQL: in transaction mode (clients share a smaller pool of
// server connections) and, with --pgbouncer-session-database, in session mode (each client keeps
// a server connection of its own, as a qmsrv session keeps its own).
//   (a) small PostgreSQL query, repeated, qmsrv and libpq alternating call by call; then
//       PgBouncer and libpq the same way, for what a proxy's extra hops cost on this machine;
//   (b) small SQLite query, qmsrv against in-process;
//   (c) a large result (1,000,000 rows by default), fetched whole and every value read, at the
//       default block level and (with --qmsrv-port-level1) at level 1, with qmsrv's peak extra
//       memory during the first fetch (with --qmsrv-pid);
//   (d) throughput of 1, 8 and 64 clients, each on its own connection: qmsrv, libpq, PgBouncer
//       in transaction mode and in session mode, taking turns a second at a time;
//   (e) qmsrv's CPU time per small request (with --qmsrv-pid);
//   (w) the large fetch of (c) again, for a run across a slow link (scripts/bench.sh runs this
//       part alone inside a network namespace behind a shaped veth pair), as "wan_" figures.
// It ends with one line per figure, "figure NAME VALUE", for scripts.
//
// The PostgreSQL connection values come from QM_TEST_PG_HOST, QM_TEST_PG_PORT, QM_TEST_PG_USER,
// QM_TEST_PG_PASSWORD and QM_TEST_PG_DATABASE (as scripts/test-servers.sh writes them); qmsrv
// reaches the same server through its own "PGHost" and the session's "Port".

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "client/db_client.h"
#include "client/result_set.h"
#include "db/sqlite/sqlite_connection.h"

namespace qm::bench {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kUsage =
    "usage: qmsrv_bench --qmsrv-port N [--qmsrv-host H] [--qmsrv-pid PID]\n"
    "                   [--qmsrv-port-level1 N] [--pgbouncer-port N] [--pgbouncer-pid PID]\n"
    "                   [--pgbouncer-session-database NAME]\n"
    "                   [--versus-port N] [--versus-pid PID]\n"
    "                   [--sqlite-file F]\n"
    "                   [--calls N] [--rows N] [--fetches N] [--seconds N] [--parts abcdw]\n"
    "  PostgreSQL: QM_TEST_PG_HOST, QM_TEST_PG_PORT, QM_TEST_PG_USER, QM_TEST_PG_PASSWORD,\n"
    "  QM_TEST_PG_DATABASE\n";

struct Options {
  std::string QmsrvHost = "127.0.0.1";
  std::string QmsrvPort;
  std::string QmsrvPortLevel1;  // a second qmsrv with CompressionLevel=1
  int QmsrvPid = 0;             // for memory and CPU figures
  std::string PgBouncerPort;
  int PgBouncerPid = 0;  // for its CPU and scheduling figures
  // The database name under which the same PgBouncer pools in session mode (part d).
  std::string PgBouncerSessionDatabase;
  // Another qmsrv build (part d): it takes turns with the first, for an A/B of two builds.
  std::string VersusPort;
  int VersusPid = 0;
  std::string SQLiteFile = "/tmp/qmsrv_bench.sqlite";
  std::string PGHost;
  std::string PGPort;
  std::string PGUser;
  std::string PGPassword;
  std::string PGDatabase;
  int Calls = 2000;            // small-query calls per side
  int Rows = 1000000;          // rows of the large result
  int Fetches = 5;             // large fetches per side
  int Seconds = 3;             // per throughput point
  std::string Parts = "abcd";  // the measurements to run ("w" only when asked)
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  o.QmsrvPort = Env("QM_BENCH_QMSRV_PORT");
  o.PGHost = Env("QM_TEST_PG_HOST", "127.0.0.1");
  o.PGPort = Env("QM_TEST_PG_PORT", "5432");
  o.PGUser = Env("QM_TEST_PG_USER");
  o.PGPassword = Env("QM_TEST_PG_PASSWORD");
  o.PGDatabase = Env("QM_TEST_PG_DATABASE");
  ReadOptions(argc, argv, 1, [&o](const std::string& name, const std::string& value) {
    if (name == "--qmsrv-host") {
      o.QmsrvHost = value;
    } else if (name == "--qmsrv-port") {
      o.QmsrvPort = value;
    } else if (name == "--qmsrv-port-level1") {
      o.QmsrvPortLevel1 = value;
    } else if (name == "--qmsrv-pid") {
      o.QmsrvPid = PositiveInt(name, value);
    } else if (name == "--pgbouncer-port") {
      o.PgBouncerPort = value;
    } else if (name == "--pgbouncer-pid") {
      o.PgBouncerPid = PositiveInt(name, value);
    } else if (name == "--pgbouncer-session-database") {
      o.PgBouncerSessionDatabase = value;
    } else if (name == "--versus-port") {
      o.VersusPort = value;
    } else if (name == "--versus-pid") {
      o.VersusPid = PositiveInt(name, value);
    } else if (name == "--sqlite-file") {
      o.SQLiteFile = value;
    } else if (name == "--calls") {
      o.Calls = PositiveInt(name, value);
    } else if (name == "--rows") {
      o.Rows = PositiveInt(name, value);
    } else if (name == "--fetches") {
      o.Fetches = PositiveInt(name, value);
    } else if (name == "--seconds") {
      o.Seconds = PositiveInt(name, value);
    } else if (name == "--parts") {
      if (value.empty() || value.find_first_not_of("abcdw") != std::string::npos) {
        throw UsageError("--parts takes letters of \"abcdw\", not \"" + value + "\"");
      }
      o.Parts = value;
    } else {
      return false;
    }
    return true;
  });
  if (o.QmsrvPort.empty()) {
    throw UsageError("--qmsrv-port (or QM_BENCH_QMSRV_PORT) is missing");
  }
  if (o.PGUser.empty() || o.PGDatabase.empty()) {
    throw UsageError("QM_TEST_PG_USER and QM_TEST_PG_DATABASE must be set");
  }
  return o;
}

// --- libpq handles ---

struct PGconnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PGresultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGconnPtr = std::unique_ptr<PGconn, PGconnDeleter>;
using PGresultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

// Database: the name to ask for, when not the test database (a PgBouncer alias).
PGconnPtr ConnectDirect(const Options& o, const std::string& Port,
                        const std::string& Database = {}) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", "application_name", nullptr};
  const char* values[] = {o.PGHost.c_str(),
                          Port.c_str(),
                          o.PGUser.c_str(),
                          o.PGPassword.c_str(),
                          Database.empty() ? o.PGDatabase.c_str() : Database.c_str(),
                          "qmsrv_bench libpq",
                          nullptr};
  PGconnPtr conn(PQconnectdbParams(keys, values, 0));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("libpq connect failed: ") +
                             (conn ? PQerrorMessage(conn.get()) : "out of memory"));
  }
  return conn;
}

PGresultPtr CheckTuples(PGconn* Conn, PGresult* Raw) {
  PGresultPtr result(Raw);
  if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string("libpq query failed: ") + PQerrorMessage(Conn));
  }
  return result;
}

std::unique_ptr<TqmDBClient> OpenQmsrv(const Options& o, const std::string& Port,
                                       const TqmSessionParams& Session) {
  auto client = std::make_unique<TqmDBClient>(o.QmsrvHost, Port);
  client->Open();
  client->Connect(Session);
  return client;
}

TqmSessionParams PGSession(const Options& o) {
  return {"PostgreSQL", o.PGDatabase, o.PGPort, o.PGUser, o.PGPassword, "qmsrv_bench"};
}

// --- the qmsrv process ---

// What the scheduler counted for a process's live threads: CPU time in seconds and the times
// a thread was put on a CPU (each one a switch to it: a wake-up or a turn after preemption).
struct SchedulerTotals {
  double CpuSeconds = 0;
  double Runs = 0;
};

SchedulerTotals ProcessScheduling(int Pid) {
  SchedulerTotals total;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task", ec)) {
    // schedstat: nanoseconds on a CPU, nanoseconds waiting for one, times run.
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    double waited = 0;
    double runs = 0;
    if (in >> ns >> waited >> runs) {
      total.CpuSeconds += ns / 1e9;
      total.Runs += runs;
    }
  }
  return total;
}

// The CPU time of the calling thread, in nanoseconds.
std::int64_t ThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Sum of the CPU time of qmsrv's threads, in seconds.
double ServerCpuSeconds(int Pid) {
  return ProcessScheduling(Pid).CpuSeconds;
}

// A "Vm..." line of /proc/PID/status in MiB.
double StatusMiB(int Pid, const std::string& Key) {
  return static_cast<double>(std::max(0L, ProcStatus(Pid, Key))) / 1024.0;
}

// Starts the peak resident size over from the current one.
bool ResetPeak(int Pid) {
  std::ofstream out("/proc/" + std::to_string(Pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// --- figures ---

struct Summary {
  double Median = 0;
  double Mean = 0;
  double Min = 0;
};

Summary Summarize(std::vector<double> Seconds) {
  Summary s;
  if (Seconds.empty()) {
    return s;
  }
  std::sort(Seconds.begin(), Seconds.end());
  const std::size_t n = Seconds.size();
  s.Median = n % 2 == 1 ? Seconds[n / 2] : (Seconds[n / 2 - 1] + Seconds[n / 2]) / 2;
  s.Mean = std::accumulate(Seconds.begin(), Seconds.end(), 0.0) / static_cast<double>(n);
  s.Min = Seconds.front();
  return s;
}

double SecondsSince(Clock::time_point Start) {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

// Seconds shown in Unit: Scale 1e6 for microseconds, 1e3 for milliseconds.
void PrintRow(const char* Label, const Summary& S, double Scale, const char* Unit) {
  std::printf("  %-36s %10.3f %2s %10.3f %2s %10.3f %2s\n", Label, S.Median * Scale, Unit,
              S.Mean * Scale, Unit, S.Min * Scale, Unit);
}

void PrintRatio(const char* Label, const Summary& Qmsrv, const Summary& Direct) {
  std::printf("  %-36s %10.2f  x %10.2f  x %10.2f  x\n", Label, Qmsrv.Median / Direct.Median,
              Qmsrv.Mean / Direct.Mean, Qmsrv.Min / Direct.Min);
}

void PrintHeading() {
  std::printf("  %-36s %13s %13s %13s\n", "", "median", "mean", "min");
}

struct Figure {
  std::string Name;
  double Value;
};
std::vector<Figure> g_figures;

void AddFigure(const std::string& Name, double Value) {
  g_figures.push_back({Name, Value});
}

// --- measurements ---

// Times two ways of doing one call, alternating, after a warm-up.
struct Comparison {
  Summary First;
  Summary Second;
};

Comparison Alternate(int Calls, const std::function<void()>& First,
                     const std::function<void()>& Second) {
  const int warmup = std::max(20, Calls / 20);
  for (int i = 0; i < warmup; ++i) {
    First();
    Second();
  }
  std::vector<double> first_times;
  std::vector<double> second_times;
  first_times.reserve(Calls);
  second_times.reserve(Calls);
  for (int i = 0; i < Calls; ++i) {
    Clock::time_point start = Clock::now();
    First();
    first_times.push_back(SecondsSince(start));
    start = Clock::now();
    Second();
    second_times.push_back(SecondsSince(start));
  }
  return {Summarize(first_times), Summarize(second_times)};
}

void ExpectOne(const TqmResultSet& Result, const char* Side) {
  if (Result.Rows.size() != 1 || Result.Rows[0].size() != 1 || Result.Rows[0][0] != "1") {
    throw std::runtime_error(std::string(Side) + ": unexpected answer to select 1");
  }
}

// "select 1" through libpq on Conn, its one value checked.
void SelectOneOn(PGconn* Conn, const char* Side) {
  PGresultPtr result =
      CheckTuples(Conn, PQexecParams(Conn, "select 1", 0, nullptr, nullptr, nullptr, nullptr, 0));
  if (PQntuples(result.get()) != 1 || std::strcmp(PQgetvalue(result.get(), 0, 0), "1") != 0) {
    throw std::runtime_error(std::string(Side) + ": unexpected answer to select 1");
  }
}

// PgBouncer's own ratio to libpq on the same query: what any proxy's two extra hops cost on
// this machine, printed beside qmsrv's.
void SmallPgBouncer(const Options& o, PGconn* Direct) {
  PGconnPtr bouncer = ConnectDirect(o, o.PgBouncerPort);
  const Comparison c = Alternate(
      o.Calls, [&] { SelectOneOn(bouncer.get(), "PgBouncer"); },
      [&] { SelectOneOn(Direct, "libpq"); });
  std::printf(
      "\n(a) the same through PgBouncer (transaction mode): %d calls per side, alternating\n",
      o.Calls);
  PrintHeading();
  PrintRow("PgBouncer  PQexecParams + PQgetvalue", c.First, 1e6, "us");
  PrintRow("libpq      PQexecParams + PQgetvalue", c.Second, 1e6, "us");
  PrintRatio("ratio PgBouncer / libpq", c.First, c.Second);
  AddFigure("pgbouncer_small_ratio", c.First.Median / c.Second.Median);
}

Comparison SmallPG(const Options& o, TqmDBClient& Client, PGconn* Direct) {
  const std::string sql = "select 1";
  auto through_qmsrv = [&] { ExpectOne(Client.ExecuteSQL(sql), "qmsrv"); };
  auto through_libpq = [&] { SelectOneOn(Direct, "libpq"); };
  const double cpu_before = o.QmsrvPid > 0 ? ServerCpuSeconds(o.QmsrvPid) : 0;
  const Comparison c = Alternate(o.Calls, through_qmsrv, through_libpq);
  const double cpu = o.QmsrvPid > 0 ? ServerCpuSeconds(o.QmsrvPid) - cpu_before : 0;
  const int warmup = std::max(20, o.Calls / 20);

  std::printf("\n(a) PostgreSQL \"%s\": %d calls per side, alternating\n", sql.c_str(), o.Calls);
  PrintHeading();
  PrintRow("qmsrv  ExecuteSQL (client library)", c.First, 1e6, "us");
  PrintRow("libpq  PQexecParams + PQgetvalue", c.Second, 1e6, "us");
  PrintRatio("ratio qmsrv / libpq", c.First, c.Second);
  AddFigure("pg_small_ratio", c.First.Median / c.Second.Median);
  if (o.QmsrvPid > 0) {
    const double per_call = cpu / (o.Calls + warmup) * 1e6;
    std::printf("  qmsrv CPU time per request: %.1f us (all its threads)\n", per_call);
    AddFigure("server_cpu_us_small", per_call);
  }
  return c;
}

void SmallSQLite(const Options& o) {
  const std::string sql = "select 1";
  std::filesystem::remove(o.SQLiteFile);
  TqmSessionParams session{"SQLite", o.SQLiteFile, "", "", "", "qmsrv_bench"};
  std::unique_ptr<TqmDBClient> client = OpenQmsrv(o, o.QmsrvPort, session);

  TprmSQLiteConnection local;
  local.SetResource(o.SQLiteFile + ".local");
  local.Connect();
  std::unique_ptr<TmncSQLTransaction> transaction = local.CreateTransaction();
  auto in_process = [&] {
    std::unique_ptr<TmncSQLCommand> command = transaction->CreateCommand(sql);
    if (!command->Execute() || command->Fields()->Items(0)->AsNullString() != "1") {
      throw std::runtime_error("SQLite in-process: unexpected answer to " + sql);
    }
  };
  auto through_qmsrv = [&] { ExpectOne(client->ExecuteSQL(sql), "qmsrv SQLite"); };
  const Comparison c = Alternate(o.Calls, through_qmsrv, in_process);
  client->Disconnect();
  local.Disconnect();

  std::printf("\n(b) SQLite \"%s\": %d calls per side, alternating\n", sql.c_str(), o.Calls);
  PrintHeading();
  PrintRow("qmsrv  ExecuteSQL (client library)", c.First, 1e6, "us");
  PrintRow("in-process command, value read", c.Second, 1e6, "us");
  PrintRatio("ratio qmsrv / in-process", c.First, c.Second);
  AddFigure("sqlite_small_rps", 1.0 / c.First.Mean);
  AddFigure("sqlite_small_ratio", c.First.Median / c.Second.Median);
}

// The headers of an "ExecuteSQL" in the session's default transaction, as the client library
// sends them; calling it through Call() lets the bench time receiving and decoding apart.
std::vector<TqmRequestHeader> ExecuteHeaders(const TqmDBClient& Client, const std::string& SQL) {
  return {{"Database", "ServerID", Client.ServerID()},
          {"Database", "Handle", static_cast<std::int32_t>(Client.Handle())},
          {"Database", "TRHandle", std::int32_t{0}},
          {"Database", "SQL", SQL}};
}

// Sum of value lengths and count of values: the same figures from either side show that both
// fetched the same result.
struct Digest {
  std::uint64_t Rows = 0;
  std::uint64_t Values = 0;
  std::uint64_t Bytes = 0;
  bool operator==(const Digest&) const = default;
};

Digest DigestOf(const TqmResultSet& Result) {
  Digest d;
  d.Rows = Result.Rows.size();
  for (const TqmRowView& row : Result.Rows) {
    for (const TqmValueView& value : row) {
      ++d.Values;
      d.Bytes += value ? value->size() : 0;
    }
  }
  return d;
}

// Reads every value of a libpq result the way a caller does: the pointer and the length of each.
Digest ReadAll(const PGresult* Result) {
  Digest d;
  const int rows = PQntuples(Result);
  const int columns = PQnfields(Result);
  std::uint64_t touched = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      const char* value = PQgetvalue(Result, r, c);
      touched += static_cast<unsigned char>(value[0]);
      d.Bytes +=
          PQgetisnull(Result, r, c) ? 0 : static_cast<std::uint64_t>(PQgetlength(Result, r, c));
      ++d.Values;
    }
  }
  d.Rows = static_cast<std::uint64_t>(rows);
  // Keeps the loads of the first bytes from being optimised away.
  volatile std::uint64_t sink = touched;
  (void)sink;
  return d;
}

// A large fetch through qmsrv (on Port) against libpq; prints and returns the median ratio.
// With Memory, the first fetch also measures qmsrv's peak extra memory.
double LargeFetch(const Options& o, const std::string& Port, PGconn* Direct, const char* Title,
                  bool Memory) {
  std::unique_ptr<TqmDBClient> client = OpenQmsrv(o, Port, PGSession(o));
  const std::string sql =
      "select g, 'row ' || g from generate_series(1," + std::to_string(o.Rows) + ") g";
  const std::vector<TqmRequestHeader> headers = ExecuteHeaders(*client, sql);

  Digest expected;
  double block_mib = 0;
  // One fetch through qmsrv: the reply received in full, then its block decoded into rows.
  // The rows are freed after the clock stops, like the libpq result below.
  auto through_qmsrv = [&](double& Receive, double& Total) {
    const Clock::time_point start = Clock::now();
    std::unique_ptr<TStreamData> reply = client->Call("ExecuteSQL", headers);
    Receive = SecondsSince(start);
    TqmResultSet result = DecodeResult(*reply);
    Total = SecondsSince(start);
    block_mib = static_cast<double>(reply->Buffer().Count()) / (1024.0 * 1024.0);
    return DigestOf(result);
  };
  auto through_libpq = [&](double& Exec, double& Total) {
    const Clock::time_point start = Clock::now();
    PGresultPtr result = CheckTuples(Direct, PQexec(Direct, sql.c_str()));
    Exec = SecondsSince(start);
    Digest d = ReadAll(result.get());
    Total = SecondsSince(start);
    return d;
  };
  auto check = [&](const Digest& Got, const char* Side) {
    if (Got.Rows != static_cast<std::uint64_t>(o.Rows) || !(Got == expected)) {
      throw std::runtime_error(std::string(Side) + ": result differs (" + std::to_string(Got.Rows) +
                               " rows, " + std::to_string(Got.Bytes) + " value bytes; expected " +
                               std::to_string(expected.Rows) + " rows, " +
                               std::to_string(expected.Bytes) + ")");
    }
  };

  double first = 0;
  double second = 0;
  expected = through_libpq(first, second);
  // The first fetch through this qmsrv shows its peak memory: later ones would start from
  // what the allocator kept.
  double extra_mib = -1;
  if (Memory && o.QmsrvPid > 0 && ResetPeak(o.QmsrvPid)) {
    const double before = StatusMiB(o.QmsrvPid, "VmRSS");
    check(through_qmsrv(first, second), "qmsrv");
    extra_mib = StatusMiB(o.QmsrvPid, "VmHWM") - before;
  } else {
    check(through_qmsrv(first, second), "qmsrv");
  }

  std::vector<double> qmsrv_total, qmsrv_receive, libpq_total, libpq_exec;
  for (int i = 0; i < o.Fetches; ++i) {
    check(through_qmsrv(first, second), "qmsrv");
    qmsrv_receive.push_back(first);
    qmsrv_total.push_back(second);
    check(through_libpq(first, second), "libpq");
    libpq_exec.push_back(first);
    libpq_total.push_back(second);
  }
  client->Disconnect();
  const Summary qmsrv = Summarize(qmsrv_total);
  const Summary libpq = Summarize(libpq_total);

  std::printf(
      "\n%s fetch %d rows x 2 columns (%.1f MB of values, block %.2f MiB): %d fetches per side, "
      "alternating\n    \"%s\"\n",
      Title, o.Rows, static_cast<double>(expected.Bytes) / 1e6, block_mib, o.Fetches, sql.c_str());
  PrintHeading();
  PrintRow("qmsrv  ExecuteSQL, rows decoded", qmsrv, 1e3, "ms");
  PrintRow("         of which reply received", Summarize(qmsrv_receive), 1e3, "ms");
  PrintRow("libpq  PQexec, every PQgetvalue", libpq, 1e3, "ms");
  PrintRow("         of which PQexec", Summarize(libpq_exec), 1e3, "ms");
  PrintRatio("ratio qmsrv / libpq", qmsrv, libpq);
  if (extra_mib >= 0) {
    std::printf("  qmsrv peak extra memory during the first fetch: %.1f MiB\n", extra_mib);
    AddFigure("fetch_peak_extra_mib", extra_mib);
    AddFigure("fetch_block_mib", block_mib);
  }
  return qmsrv.Median / libpq.Median;
}

struct ThroughputResult {
  double Requests = 0;
  double Elapsed = 0;            // seconds
  SchedulerTotals Server;        // of the process in the middle, when its pid is known
  double ClientsCpuSeconds = 0;  // of this process: the clients' threads and their libraries

  double RequestsPerSecond() const { return Elapsed > 0 ? Requests / Elapsed : 0; }
  ThroughputResult& operator+=(const ThroughputResult& Other) {
    Requests += Other.Requests;
    Elapsed += Other.Elapsed;
    Server.CpuSeconds += Other.Server.CpuSeconds;
    Server.Runs += Other.Server.Runs;
    ClientsCpuSeconds += Other.ClientsCpuSeconds;
    return *this;
  }
};

// Small queries for Seconds, each call on a thread of its own, through the process ServerPid
// (0: not measured).
ThroughputResult Throughput(const std::vector<std::function<void()>>& Calls, int Seconds,
                            int ServerPid) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<int> failures{0};
  // Each client thread adds the CPU time its calls took (its own clock, so a thread that has
  // already ended is counted too).
  std::atomic<std::int64_t> clients_cpu_ns{0};
  std::vector<std::thread> threads;
  for (const std::function<void()>& each : Calls) {
    threads.emplace_back([&, &call = each] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      const std::int64_t cpu_start = ThreadCpuNanoseconds();
      std::uint64_t mine = 0;
      try {
        while (!stop.load(std::memory_order_relaxed)) {
          call();
          ++mine;
        }
      } catch (...) {
        ++failures;
      }
      done += mine;
      clients_cpu_ns += ThreadCpuNanoseconds() - cpu_start;
    });
  }
  const SchedulerTotals server_before =
      ServerPid > 0 ? ProcessScheduling(ServerPid) : SchedulerTotals{};
  const Clock::time_point start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(Seconds));
  stop = true;
  for (std::thread& t : threads) {
    t.join();
  }
  ThroughputResult result;
  result.Elapsed = SecondsSince(start);
  result.ClientsCpuSeconds = static_cast<double>(clients_cpu_ns.load()) / 1e9;
  if (failures > 0) {
    throw std::runtime_error(std::to_string(failures.load()) + " clients failed");
  }
  result.Requests = static_cast<double>(done.load());
  if (ServerPid > 0) {
    const SchedulerTotals server_after = ProcessScheduling(ServerPid);
    result.Server.CpuSeconds = server_after.CpuSeconds - server_before.CpuSeconds;
    result.Server.Runs = server_after.Runs - server_before.Runs;
  }
  return result;
}

// One call of each client, all at once and not counted. A pooler opens the server connections
// its clients need on their first queries (in session mode one a client); opening them belongs
// to no path's turn. Raises what a call raised.
void WarmUp(const std::vector<std::function<void()>>& Calls) {
  std::vector<std::exception_ptr> failures(Calls.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < Calls.size(); ++i) {
    threads.emplace_back([&Calls, &failures, i] {
      try {
        Calls[i]();
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure != nullptr) {
      std::rethrow_exception(failure);
    }
  }
}

// Requests a second, or "-" for a path that did not run.
std::string Rate(double RequestsPerSecond) {
  if (RequestsPerSecond <= 0) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", RequestsPerSecond);
  return text;
}

// Part over Whole, or "-" when Whole did not run.
std::string Ratio(double Part, double Whole) {
  if (Whole <= 0) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", Part / Whole);
  return text;
}

// The middle process's CPU time (us) and times put on a CPU, per request; "-" when unknown.
std::string PerRequest(const ThroughputResult& Result) {
  if (Result.Requests <= 0 || (Result.Server.CpuSeconds <= 0 && Result.Server.Runs <= 0)) {
    return "-";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f us, %.2f runs",
                Result.Server.CpuSeconds * 1e6 / Result.Requests,
                Result.Server.Runs / Result.Requests);
  return text;
}

// The clients' CPU time (us) per request; "-" when nothing was done.
std::string ClientsPerRequest(const ThroughputResult& Result) {
  if (Result.Requests <= 0) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f us", Result.ClientsCpuSeconds * 1e6 / Result.Requests);
  return text;
}

void Concurrency(const Options& o) {
  std::printf(
      "\n(d) throughput of \"select 1\", each client on its own connection, %d s a point (the "
      "paths taking turns a second at a time); PgBouncer in transaction mode (a pool of fewer "
      "server connections) and in session mode (one each, as qmsrv has)\n",
      o.Seconds);
  std::printf("  %-10s %14s %14s %14s %12s %14s %12s\n", "clients", "qmsrv req/s", "libpq req/s",
              "PgB transact.", "qmsrv/PgB t.", "PgB session", "qmsrv/PgB s.");
  struct Point {
    int Clients;
    ThroughputResult Qmsrv;
    ThroughputResult Bouncer;
    ThroughputResult BouncerSession;
    ThroughputResult Versus;
  };
  std::vector<Point> points;
  for (int clients : {1, 8, 64}) {
    std::vector<std::shared_ptr<TqmDBClient>> qm_clients;
    std::vector<std::function<void()>> qmsrv_calls, direct_calls, bouncer_calls,
        bouncer_session_calls, versus_calls;
    for (int i = 0; i < clients; ++i) {
      std::shared_ptr<TqmDBClient> client = OpenQmsrv(o, o.QmsrvPort, PGSession(o));
      qm_clients.push_back(client);
      qmsrv_calls.push_back([client] { ExpectOne(client->ExecuteSQL("select 1"), "qmsrv"); });
      if (!o.VersusPort.empty()) {
        std::shared_ptr<TqmDBClient> other = OpenQmsrv(o, o.VersusPort, PGSession(o));
        qm_clients.push_back(other);
        versus_calls.push_back([other] { ExpectOne(other->ExecuteSQL("select 1"), "qmsrv B"); });
      }
      auto libpq_on = [&o](const std::string& Port,
                           const std::string& Database = {}) -> std::function<void()> {
        std::shared_ptr<PGconn> conn(ConnectDirect(o, Port, Database).release(), PQfinish);
        return [conn] { SelectOneOn(conn.get(), "libpq"); };
      };
      direct_calls.push_back(libpq_on(o.PGPort));
      if (!o.PgBouncerPort.empty()) {
        bouncer_calls.push_back(libpq_on(o.PgBouncerPort));
        if (!o.PgBouncerSessionDatabase.empty()) {
          bouncer_session_calls.push_back(libpq_on(o.PgBouncerPort, o.PgBouncerSessionDatabase));
        }
      }
    }
    for (const auto* calls :
         {&qmsrv_calls, &direct_calls, &bouncer_calls, &bouncer_session_calls, &versus_calls}) {
      WarmUp(*calls);
    }
    // The paths take turns a second at a time, so that a change in the machine's other load
    // falls on all of them alike.
    ThroughputResult qmsrv, direct, bouncer, bouncer_session, versus;
    for (int second = 0; second < o.Seconds; ++second) {
      qmsrv += Throughput(qmsrv_calls, 1, o.QmsrvPid);
      direct += Throughput(direct_calls, 1, 0);
      if (!bouncer_calls.empty()) {
        bouncer += Throughput(bouncer_calls, 1, o.PgBouncerPid);
      }
      if (!bouncer_session_calls.empty()) {
        bouncer_session += Throughput(bouncer_session_calls, 1, o.PgBouncerPid);
      }
      if (!versus_calls.empty()) {
        versus += Throughput(versus_calls, 1, o.VersusPid);
      }
    }
    for (auto& client : qm_clients) {
      client->Disconnect();
    }
    const double qmsrv_rps = qmsrv.RequestsPerSecond();
    const double bouncer_rps = bouncer.RequestsPerSecond();
    const double bouncer_session_rps = bouncer_session.RequestsPerSecond();
    std::printf("  %-10d %14.0f %14.0f %14s %12s %14s %12s\n", clients, qmsrv_rps,
                direct.RequestsPerSecond(), Rate(bouncer_rps).c_str(),
                Ratio(qmsrv_rps, bouncer_rps).c_str(), Rate(bouncer_session_rps).c_str(),
                Ratio(qmsrv_rps, bouncer_session_rps).c_str());
    AddFigure("clients" + std::to_string(clients) + "_rps", qmsrv_rps);
    if (clients > 1 && bouncer_rps > 0) {
      AddFigure("clients" + std::to_string(clients) + "_pgbouncer_rps", bouncer_rps);
    }
    if (clients > 1 && bouncer_session_rps > 0) {
      AddFigure("clients" + std::to_string(clients) + "_pgbouncer_session_rps",
                bouncer_session_rps);
    }
    if (!versus_calls.empty()) {
      AddFigure("clients" + std::to_string(clients) + "_versus_rps", versus.RequestsPerSecond());
    }
    points.push_back({clients, qmsrv, bouncer, bouncer_session, versus});
    std::fflush(stdout);
  }
  if (!o.VersusPort.empty()) {
    // Two builds of qmsrv that took turns a second at a time: the same load fell on both.
    std::printf("  the other qmsrv build (B), its turns beside the first (A)'s\n");
    std::printf("  %-10s %14s %14s %8s %22s %22s\n", "clients", "A req/s", "B req/s", "A/B", "A",
                "B");
    for (const Point& point : points) {
      const double a = point.Qmsrv.RequestsPerSecond();
      const double b = point.Versus.RequestsPerSecond();
      std::printf("  %-10d %14.0f %14.0f %8.2f %22s %22s\n", point.Clients, a, b,
                  b > 0 ? a / b : 0.0, PerRequest(point.Qmsrv).c_str(),
                  PerRequest(point.Versus).c_str());
      const std::string prefix = "clients" + std::to_string(point.Clients);
      if (point.Versus.Requests > 0 && point.Versus.Server.Runs > 0) {
        AddFigure(prefix + "_versus_cpu_us",
                  point.Versus.Server.CpuSeconds * 1e6 / point.Versus.Requests);
      }
    }
  }
  if (o.QmsrvPid <= 0 && o.PgBouncerPid <= 0) {
    return;
  }
  // What the process in the middle costs: its CPU, and how often the scheduler had to put one
  // of its threads on a CPU (a thread that sleeps between requests pays a wake-up each time).
  // The clients' own CPU (this process) shares the same two cores, so it counts as much.
  std::printf(
      "  per request: the process in the middle (CPU time, times put on a CPU), the clients' "
      "CPU\n");
  std::printf("  %-10s %22s %10s %22s %10s %22s %10s\n", "clients", "qmsrv", "its clients",
              "PgB transaction", "its clients", "PgB session", "its clients");
  for (const Point& point : points) {
    std::printf("  %-10d %22s %10s %22s %10s %22s %10s\n", point.Clients,
                PerRequest(point.Qmsrv).c_str(), ClientsPerRequest(point.Qmsrv).c_str(),
                PerRequest(point.Bouncer).c_str(), ClientsPerRequest(point.Bouncer).c_str(),
                PerRequest(point.BouncerSession).c_str(),
                ClientsPerRequest(point.BouncerSession).c_str());
    const std::string prefix = "clients" + std::to_string(point.Clients);
    for (const auto& [name, result] :
         {std::pair{std::string("_server"), point.Qmsrv},
          std::pair{std::string("_pgbouncer"), point.Bouncer},
          std::pair{std::string("_pgbouncer_session"), point.BouncerSession}}) {
      if (result.Requests > 0 && result.Server.Runs > 0) {
        AddFigure(prefix + name + "_cpu_us", result.Server.CpuSeconds * 1e6 / result.Requests);
        AddFigure(prefix + name + "_runs", result.Server.Runs / result.Requests);
        AddFigure(prefix + name + "_clients_cpu_us",
                  result.ClientsCpuSeconds * 1e6 / result.Requests);
      }
    }
  }
}

int Run(int argc, char** argv) {
  Options o;
  try {
    o = ParseOptions(argc, argv);
  } catch (const UsageError& e) {
    if (*e.what() != '\0') {
      std::fprintf(stderr, "qmsrv_bench: %s\n", e.what());
    }
    std::fputs(kUsage, stderr);
    return 2;
  }

  PGconnPtr direct = ConnectDirect(o, o.PGPort);
  std::unique_ptr<TqmDBClient> client = OpenQmsrv(o, o.QmsrvPort, PGSession(o));
  std::printf("qmsrv_bench: qmsrv %s:%s (pid %d), PostgreSQL %s:%s server %d, libpq %d\n",
              o.QmsrvHost.c_str(), o.QmsrvPort.c_str(), o.QmsrvPid, o.PGHost.c_str(),
              o.PGPort.c_str(), PQserverVersion(direct.get()), PQlibVersion());
  std::fflush(stdout);

  auto part = [&](char Letter) { return o.Parts.find(Letter) != std::string::npos; };
  if (part('a')) {
    SmallPG(o, *client, direct.get());
    if (!o.PgBouncerPort.empty()) {
      SmallPgBouncer(o, direct.get());
    }
  }
  client->Disconnect();
  std::fflush(stdout);
  if (part('b')) {
    SmallSQLite(o);
    std::fflush(stdout);
  }
  if (part('c')) {
    AddFigure("pg_fetch_ratio", LargeFetch(o, o.QmsrvPort, direct.get(), "(c)", true));
    std::fflush(stdout);
    if (!o.QmsrvPortLevel1.empty()) {
      AddFigure("pg_fetch_ratio_level1",
                LargeFetch(o, o.QmsrvPortLevel1, direct.get(), "(c) level 1:", false));
      std::fflush(stdout);
    }
  }
  if (part('d')) {
    Concurrency(o);
  }
  if (part('w')) {
    AddFigure("wan_fetch_ratio",
              LargeFetch(o, o.QmsrvPort, direct.get(), "(w) across the link:", false));
    std::fflush(stdout);
    if (!o.QmsrvPortLevel1.empty()) {
      AddFigure("wan_fetch_ratio_level1", LargeFetch(o, o.QmsrvPortLevel1, direct.get(),
                                                     "(w) across the link, level 1:", false));
    }
  }

  std::printf("\n");
  for (const Figure& f : g_figures) {
    std::printf("figure %s %.3f\n", f.Name.c_str(), f.Value);
  }
  return 0;
}

}  // namespace
}  // namespace qm::bench

int main(int argc, char** argv) {
  try {
    return qm::bench::Run(argc, argv);
  } catch (const qm::Exception& e) {
    std::fprintf(stderr, "qmsrv_bench: %s\n", e.Message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qmsrv_bench: %s\n", e.what());
  }
  return 1;
}
