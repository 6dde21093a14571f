// A gate for threading tests: tasks wait at it (counted as inside) until it opens.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qzt::test {

struct Gate {
  void Pass() {
    ++inside;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
  std::atomic<int> inside{0};

 private:
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
};

}  // namespace qzt::test
