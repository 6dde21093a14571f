/*
 * Keeps the process-wide result limit, in megabytes, in one atomic and converts it to bytes on
 * each check, raising EResultTooLarge past it.
 */
#include "platform/result_limit.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace qzt {
namespace {
std::atomic<size_t> maxResultMB{kDefaultMaxResultMB};
}

void SetMaxResultMB(size_t megabytes) {
  maxResultMB = std::clamp<size_t>(megabytes, 1, kLargestMaxResultMB);
}

size_t MaxResultBytes() {
  // Megabytes to bytes: the default 256 gives 268435456.
  return maxResultMB.load(std::memory_order_relaxed) << 20;
}

void CheckResultSize(size_t bytes) {
  if (bytes <= MaxResultBytes()) [[likely]]
    return;
  throw EResultTooLarge("The result passed MaxResultMB (" + std::to_string(maxResultMB.load()) +
                        " MB) while it was read and is not sent: ask for fewer rows or columns");
}

}  // namespace qzt
