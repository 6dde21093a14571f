#include "server/server_metrics.h"

#include <algorithm>

namespace qzt {

void TLatencyHistogram::Observe(std::chrono::steady_clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  const size_t bucket = std::lower_bound(Bounds.begin(), Bounds.end(), seconds) - Bounds.begin();
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sumMicros_.fetch_add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()),
      std::memory_order_relaxed);
}

uint64_t TLatencyHistogram::CumulativeCount(size_t i) const {
  uint64_t n = 0;
  for (size_t b = 0; b <= std::min(i, Bounds.size()); ++b) n += buckets_[b].load(std::memory_order_relaxed);
  return n;
}

}  // namespace qzt
