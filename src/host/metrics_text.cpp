/*
 * Builds the plain-text metrics page from the server socket's atomic counters, its database
 * session pool, its worker-thread cache, the select and execution latency histograms and the
 * database reconnect count. MetricsText appends each family in a fixed order through small
 * helpers. Header writes the HELP and TYPE lines, Sample writes one value line, and Scalar
 * combines the two. ByToken and Histogram emit labelled series. Every value is printed as a
 * double, and the whole page is returned as one string to be sent with kMetricsContentType.
 */
#include "host/metrics_text.h"

#include <cstdio>

#include "dbplugin/fb_access.h"
#include "server/session_list.h"

namespace qzt {

// The Content-Type that goes with the text MetricsText returns.
const char* const kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace {

void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Sample(std::string& out, const std::string& name, double value) {
  char text[64];
  // "%.17g" prints enough significant digits for a double to read back exactly, so whole counts up
  // to 2^53 keep every digit: 12345678901 prints as 12345678901, not 1.23457e+10.
  std::snprintf(text, sizeof text, "%.17g", value);
  out += name + " " + text + "\n";
}

void Scalar(std::string& out, const char* name, const char* type, const char* help, double value) {
  Header(out, name, type, help);
  Sample(out, name, value);
}

// A counter by token: only the tokens seen.
void ByToken(std::string& out, const char* name, const char* help,
             const std::array<std::atomic<uint64_t>, TServerMetrics::kTokens>& counts) {
  Header(out, name, "counter", help);
  // A token whose count is zero gets no line, so a family with no requests yet has only its HELP
  // and TYPE lines.
  for (size_t t = 0; t < counts.size(); ++t)
    if (const uint64_t n = counts[t].load(std::memory_order_relaxed))
      Sample(out, std::string(name) + "{token=\"" + std::to_string(t) + "\"}", static_cast<double>(n));
}

void Histogram(std::string& out, const char* name, const char* help, const TLatencyHistogram& h) {
  Header(out, name, "histogram", help);
  // The loop runs one step past Bounds, and that last index is the +Inf bucket: with three bounds,
  // i goes 0..3 and four bucket lines are written.
  for (size_t i = 0; i <= TLatencyHistogram::Bounds.size(); ++i) {
    std::string le = "+Inf";
    if (i < TLatencyHistogram::Bounds.size()) {
      char bound[32];
      std::snprintf(bound, sizeof bound, "%g", TLatencyHistogram::Bounds[i]);
      le = bound;
    }
    // Each bucket line must count every sample at or below its bound, which is why the cumulative
    // count is used rather than the bucket's own.
    Sample(out, std::string(name) + "_bucket{le=\"" + le + "\"}", static_cast<double>(h.CumulativeCount(i)));
  }
  Sample(out, std::string(name) + "_sum", h.SumSeconds());
  Sample(out, std::string(name) + "_count", static_cast<double>(h.Count()));
}

// Each relaxed load reads one counter on its own, so the figures on one page are not a snapshot
// taken at a single moment across counters.
double Load(const std::atomic<uint64_t>& a) {
  return static_cast<double>(a.load(std::memory_order_relaxed));
}

}  // namespace

std::string MetricsText(TVornServerSocket& s, bool up) {
  const TServerMetrics& m = s.Metrics;
  std::string out;
  // `up` comes from the caller rather than from anything read here.
  Scalar(out, "qzt_up", "gauge", "1 while the server listens and its database is attached", up ? 1 : 0);
  Scalar(out, "qzt_connections_total", "counter", "Client connections accepted", Load(m.Connections));
  Scalar(out, "qzt_connections", "gauge", "Client connections open",
         static_cast<double>(s.Connections().size()));
  Scalar(out, "qzt_logins_total", "counter", "Logins verified", Load(m.Logins));
  Scalar(out, "qzt_failed_logins_total", "counter", "Logins refused", Load(m.FailedLogins));
  ByToken(out, "qzt_requests_total", "Requests received, by token", m.Requests);
  ByToken(out, "qzt_request_errors_total", "Database requests that failed, by token", m.Errors);
  Scalar(out, "qzt_commit_outcome_unknown_total", "counter",
         "Requests whose connection broke while committing (the change may have been stored)",
         Load(m.CommitOutcomeUnknown));
  Scalar(out, "qzt_received_bytes_total", "counter", "Bytes read from clients", Load(m.BytesIn));
  Scalar(out, "qzt_sent_bytes_total", "counter", "Bytes written to clients", Load(m.BytesOut));
  const auto pool = s.Pool();
  // With no pool, both gauges report zero rather than the call failing.
  const int sessions = pool ? pool->Count() : 0, busy = pool ? pool->InUseCount() : 0;
  Scalar(out, "qzt_sessions_busy", "gauge", "Pooled database sessions in use", busy);
  // Idle sessions are derived from the two pool reads: 10 sessions with 3 in use report 7 idle.
  Scalar(out, "qzt_sessions_idle", "gauge", "Pooled database sessions free", sessions - busy);
  Scalar(out, "qzt_requests_waiting", "gauge", "Requests waiting for a worker thread",
         s.Threads().QueuedCount());
  Scalar(out, "qzt_worker_threads", "gauge", "Worker threads", s.Threads().ThreadCount());
  Scalar(out, "qzt_worker_threads_idle", "gauge", "Worker threads waiting for work", s.Threads().IdleCount());
  Histogram(out, "qzt_select_duration_seconds", "Selects from arrival to their end", m.SelectLatency);
  Histogram(out, "qzt_exec_duration_seconds", "Executions from arrival to their end", m.ExecLatency);
  Scalar(out, "qzt_database_reconnects_total", "counter", "Database attachments made again after a failure",
         static_cast<double>(DatabaseReconnects()));
  return out;
}

}  // namespace qzt
