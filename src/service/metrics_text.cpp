/*
 * Turns the server's counters into one page of text for a Prometheus scrape. The formatter takes a
 * snapshot for the labelled counts and the durations, then loads the other counters one by one, so
 * figures on the same page can be a few events apart. Each metric opens with its Family header,
 * and its values follow directly. Open sessions arrive as a finished map, which
 * CountSessionsByEngine builds under the registry's lock, so the formatting itself does not need
 * that lock.
 */
#include "service/metrics_text.h"

#include <charconv>
#include <cstdint>

#include "db/engines.h"
#include "session/session_registry.h"

namespace qm {

namespace {

// Label values come from fixed names; escaping keeps the format valid whatever they are.
std::string LabelValue(const std::string& Text) {
  std::string out;
  for (char c : Text) {
    // A backslash or quote keeps its own character behind the added backslash, so a"b becomes
    // a\"b. A line break would end the sample line, so it is replaced by the two characters \n and
    // skips the append below.
    if (c == '\\' || c == '"')
      out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Must come before the samples of the same Name. Help is written unescaped, so it has to stay free
// of backslashes and line breaks.
void Family(std::string& Out, const char* Name, const char* Type, const char* Help) {
  Out += "# HELP ";
  Out += Name;
  Out += ' ';
  Out += Help;
  Out += "\n# TYPE ";
  Out += Name;
  Out += ' ';
  Out += Type;
  Out += '\n';
}

// Name includes the label set, if there is one, with its values already escaped by the caller.
void Sample(std::string& Out, const std::string& Name, std::uint64_t Value) {
  Out += Name + ' ' + std::to_string(Value) + '\n';
}

// The shortest text that reads back as Value, with "." whatever the locale.
std::string Seconds(double Value) {
  char text[64];
  // to_chars writes no terminating zero, so the string is cut at result.ptr. The shortest form of
  // a double takes far fewer than 64 characters, so the result's error code needs no check.
  const auto result = std::to_chars(text, text + sizeof text, Value);
  return std::string(text, result.ptr);
}

}  // namespace

std::string FormatMetricsText(const TServerMetrics& Metrics,
                              const std::map<std::string, int>& SessionsByEngine) {
  const TServerMetrics::TSnapshot data = Metrics.Snapshot();
  std::string out;

  const std::uint64_t accepted = Metrics.ConnectionsAccepted.load();
  const std::uint64_t closed = Metrics.ConnectionsClosed.load();
  Family(out, "qmsrv_connections_open", "gauge", "Client connections being served.");
  // The two counters are loaded separately, and connections may come and go in between: with
  // accepted read as 5, a sixth may open and all six close before closed is read as 6. The
  // unsigned difference would then wrap to a huge number, so it is held at 0.
  Sample(out, "qmsrv_connections_open", accepted > closed ? accepted - closed : 0);
  Family(out, "qmsrv_connections_accepted_total", "counter", "Client connections served.");
  Sample(out, "qmsrv_connections_accepted_total", accepted);
  Family(out, "qmsrv_connections_refused_total", "counter",
         "Client connections refused, by reason.");
  Sample(out, "qmsrv_connections_refused_total{reason=\"busy\"}", Metrics.RefusedBusy.load());
  Sample(out, "qmsrv_connections_refused_total{reason=\"password\"}",
         Metrics.RefusedPassword.load());
  Sample(out, "qmsrv_connections_refused_total{reason=\"tls_handshake\"}",
         Metrics.RefusedTLS.load());

  Family(out, "qmsrv_sessions_open", "gauge", "Database sessions in the registry, by engine.");
  for (const auto& [engine, count] : SessionsByEngine)
    Sample(out, "qmsrv_sessions_open{engine=\"" + LabelValue(engine) + "\"}",
           static_cast<std::uint64_t>(count));

  Family(out, "qmsrv_requests_total", "counter", "Requests, by command and outcome.");
  for (const auto& [key, count] : data.Requests)
    Sample(out,
           "qmsrv_requests_total{command=\"" + LabelValue(key.first) + "\",outcome=\"" +
               LabelValue(key.second) + "\"}",
           count);

  Family(out, "qmsrv_request_duration_seconds", "histogram",
         "Time from a data command's request read to its reply sent.");
  // Each slot of DurationBuckets counts its own interval, while the format wants each bucket to
  // include all shorter ones: slots 3, 2, 1 are written as 3, 5, 6. The slot past the last bound
  // becomes "+Inf".
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < data.DurationBuckets.size(); ++i) {
    cumulative += data.DurationBuckets[i];
    const std::string bound = i < TServerMetrics::kDurationBounds.size()
                                  ? Seconds(TServerMetrics::kDurationBounds[i])
                                  : std::string("+Inf");
    Sample(out, "qmsrv_request_duration_seconds_bucket{le=\"" + bound + "\"}", cumulative);
  }
  out += "qmsrv_request_duration_seconds_sum " + Seconds(data.DurationSum) + '\n';
  // The running total after the last slot is the number of all measured requests, so the count
  // agrees with the "+Inf" bucket by construction.
  Sample(out, "qmsrv_request_duration_seconds_count", cumulative);

  Family(out, "qmsrv_received_bytes_total", "counter", "Bytes read from client connections.");
  Sample(out, "qmsrv_received_bytes_total", Metrics.BytesReceived.load());
  Family(out, "qmsrv_sent_bytes_total", "counter", "Bytes written to client connections.");
  Sample(out, "qmsrv_sent_bytes_total", Metrics.BytesSent.load());
  Family(out, "qmsrv_result_block_bytes_total", "counter",
         "Result-block bytes before (raw) and after (compressed) compression.");
  Sample(out, "qmsrv_result_block_bytes_total{stage=\"raw\"}", Metrics.BlockBytesRaw.load());
  Sample(out, "qmsrv_result_block_bytes_total{stage=\"compressed\"}",
         Metrics.BlockBytesCompressed.load());

  Family(out, "qmsrv_database_connects_failed_total", "counter",
         "Database connects that failed, by engine.");
  for (const auto& [engine, count] : data.ConnectsFailed)
    Sample(out, "qmsrv_database_connects_failed_total{engine=\"" + LabelValue(engine) + "\"}",
           count);
  return out;
}

std::map<std::string, int> CountSessionsByEngine() {
  // Every engine that serves sessions has its line, 0 included: a scraper sees a gauge fall to
  // nothing rather than vanish.
  std::map<std::string, int> counts;
  for (const std::string& engine : TmncEngines::Instance().SessionEngines())
    counts[engine] = 0;
  TqmdConnections& sessions = TqmdConnections::Instance();
  // Held until the return, so the registry's list cannot change under the loop. A session without
  // a connection has no engine to name and is left out.
  TLockGuard lock(sessions.Lock());
  for (const TqmdConnectionPtr& session : sessions.EnumItems())
    if (TmncSQLConnection* connection = session->Connection())
      ++counts[connection->EngineName()];
  return counts;
}

}  // namespace qm
