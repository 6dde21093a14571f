// The peak resident memory of this process since the last reset: what a request took at its worst.
// Not measured under the sanitizers, whose allocators keep freed memory on purpose.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace qzt::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryMeasurable = false;
#else
inline constexpr bool kMemoryMeasurable = true;
#endif
#else
inline constexpr bool kMemoryMeasurable = true;
#endif

class PeakMemory {
 public:
  // Starts a measurement: false when the peak cannot be reset here.
  bool Reset() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    start_ = Field("VmRSS:");
    return kMemoryMeasurable && refs.good() && start_ > 0;
  }
  // How far the peak rose above the resident memory at Reset.
  size_t Growth() const {
    const size_t peak = Field("VmHWM:");
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  static size_t Field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string key;
    size_t kb = 0;
    while (status >> key) {
      if (key == name && status >> kb) return kb << 10;
      status.ignore(1 << 10, '\n');
    }
    return 0;
  }
  size_t start_ = 0;
};

}  // namespace qzt::test
