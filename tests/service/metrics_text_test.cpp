/*
 * Checks the metrics text against counters with known values. Each test fills or creates a
 * TServerMetrics, renders it together with session counts per engine, and looks for complete lines
 * in the result. The counters are also hit from many threads at once, with rendering left until
 * all of them have finished.
 */
#include "service/metrics_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "service/built_in_engines.h"

namespace qm {
namespace {

// Matches a whole line by requiring a line break on both sides, so a count of 3 is not found in a
// line ending in 30. The very first line of the text can therefore never match.
bool Has(const std::string& Text, const std::string& Line) {
  return Text.find("\n" + Line + "\n") != std::string::npos;
}

// The exposition a scraper reads: every family typed, counters as counted, the histogram's
// buckets cumulative up to +Inf with a count equal to the requests timed.
TEST(MetricsTextTest, CountersAndHistogramInPrometheusForm) {
  // Open connections are derived: 5 accepted less 3 closed gives 2. Of the three timings, 0.0005
  // falls within 0.001, 0.02 within 0.025, and 7.0 lies above the 5 second bound, so it shows up
  // in +Inf alone.
  TServerMetrics metrics;
  metrics.ConnectionsAccepted = 5;
  metrics.ConnectionsClosed = 3;
  metrics.RefusedBusy = 2;
  metrics.BytesReceived = 100;
  metrics.BlockBytesRaw = 4000;
  metrics.BlockBytesCompressed = 300;
  metrics.CountRequest("ExecuteSQL", "ok", 0.0005);
  metrics.CountRequest("ExecuteSQL", "ok", 0.02);
  metrics.CountRequest("ExecuteSQL", "error", 7.0);
  metrics.CountConnectFailed("PostgreSQL");
  const std::string text = FormatMetricsText(metrics, {{"SQLite", 2}});

  EXPECT_TRUE(Has(text, "# TYPE qmsrv_connections_open gauge")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_connections_open 2")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_connections_refused_total{reason=\"busy\"} 2")) << text;
  // A refusal reason that was never counted still gets its line, at 0.
  EXPECT_TRUE(Has(text, "qmsrv_connections_refused_total{reason=\"password\"} 0")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_sessions_open{engine=\"SQLite\"} 2")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_requests_total{command=\"ExecuteSQL\",outcome=\"ok\"} 2")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_requests_total{command=\"ExecuteSQL\",outcome=\"error\"} 1"))
      << text;
  EXPECT_TRUE(Has(text, "qmsrv_request_duration_seconds_bucket{le=\"0.001\"} 1")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_request_duration_seconds_bucket{le=\"0.025\"} 2")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_request_duration_seconds_bucket{le=\"5\"} 2")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_request_duration_seconds_bucket{le=\"+Inf\"} 3")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_request_duration_seconds_count 3")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_received_bytes_total 100")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_result_block_bytes_total{stage=\"compressed\"} 300")) << text;
  EXPECT_TRUE(Has(text, "qmsrv_database_connects_failed_total{engine=\"PostgreSQL\"} 1")) << text;
  EXPECT_EQ(text.back(), '\n');
}

// Requests counted on many threads at once all show, whichever thread counted them.
TEST(MetricsTextTest, RequestsCountedOnManyThreadsAllShow) {
  TServerMetrics metrics;
  constexpr int kThreads = 24;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The counters are shared by reference, while t is copied because the loop goes on changing
    // it. Even threads count "ok" and odd ones "error".
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < kEach; ++i)
        metrics.CountRequest("ExecuteSQL", t % 2 == 0 ? "ok" : "error", 0.0005);
      metrics.CountConnectFailed("SQLite");
    });
  }
  // Every thread must be joined before rendering, or late counts could be missing from the text.
  for (std::thread& thread : threads)
    thread.join();
  const std::string text = FormatMetricsText(metrics, {});
  // 24 / 2 * 500 gives 6000 requests for each outcome. All 12000 were timed at 0.0005, so the
  // first bucket holds every one, and failed connects come to one a thread, 24.
  const int half = kThreads / 2 * kEach;
  EXPECT_TRUE(Has(
      text, "qmsrv_requests_total{command=\"ExecuteSQL\",outcome=\"ok\"} " + std::to_string(half)))
      << text;
  EXPECT_TRUE(Has(text, "qmsrv_requests_total{command=\"ExecuteSQL\",outcome=\"error\"} " +
                            std::to_string(half)))
      << text;
  EXPECT_TRUE(Has(text, "qmsrv_request_duration_seconds_bucket{le=\"0.001\"} " +
                            std::to_string(kThreads * kEach)))
      << text;
  EXPECT_TRUE(Has(
      text, "qmsrv_database_connects_failed_total{engine=\"SQLite\"} " + std::to_string(kThreads)))
      << text;
}

// An engine with no session open still has its gauge line, at 0: a gauge that vanishes when it
// reaches nothing reads as "no data" to a scraper, not as zero.
TEST(MetricsTextTest, EveryEngineHasASessionGauge) {
  // Registration comes first, as the loop expects a line for each of these engines although this
  // test opens no session.
  RegisterBuiltInEngines();
  const std::string text = FormatMetricsText(TServerMetrics(), CountSessionsByEngine());
  for (const char* engine : {"SQLite", "PostgreSQL", "FirebirdSQL"})
    EXPECT_TRUE(Has(text, std::string("qmsrv_sessions_open{engine=\"") + engine + "\"} 0")) << text;
}

}  // namespace
}  // namespace qm
