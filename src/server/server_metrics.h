// What the server counts for its operators (the console's start page and /metrics): connections, logins,
// requests and failures by token, bytes each way, and how long database requests take. Every member is an
// atomic counter written by whichever thread sees the event (the I/O thread, workers) and read by any.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace qzt {

// A latency histogram with fixed upper bounds in seconds (the last bucket is everything above).
class TLatencyHistogram {
 public:
  static constexpr std::array<double, 12> Bounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                 0.05,   0.1,   0.25,   0.5,   1,    5};
  void Observe(std::chrono::steady_clock::duration d);
  // Observations at or below Bounds[i] (i < Bounds.size()), or all of them (i == Bounds.size()).
  uint64_t CumulativeCount(size_t i) const;
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double SumSeconds() const { return static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6; }

 private:
  std::array<std::atomic<uint64_t>, Bounds.size() + 1> buckets_{};
  std::atomic<uint64_t> count_{0}, sumMicros_{0};
};

struct TServerMetrics {
  static constexpr size_t kTokens = 256;
  std::atomic<uint64_t> Connections{0};  // accepted
  std::atomic<uint64_t> Logins{0};       // verified
  std::atomic<uint64_t> FailedLogins{0};
  std::array<std::atomic<uint64_t>, kTokens> Requests{};  // frames dispatched, by token
  std::array<std::atomic<uint64_t>, kTokens> Errors{};    // database requests that failed, by token
  // Requests answered kOutcomeUnknownText: their commit may or may not have been stored.
  std::atomic<uint64_t> CommitOutcomeUnknown{0};
  std::atomic<uint64_t> BytesIn{0}, BytesOut{0};
  // From a database request's arrival to its end (queue, session, statement and reply).
  TLatencyHistogram SelectLatency, ExecLatency;

  static void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
};

}  // namespace qzt
