#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pricing::testing {

// Holds the threads that pass it (a shop or a marketplace that hangs) until the test opens it, and
// lets the test wait, with a bound, until a number of them have arrived.
class Gate {
 public:
  // Arrives, then waits until the gate is open.
  void pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Whether `n` have arrived within the limit.
  bool arrived(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  int arrivals() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

}  // namespace pricing::testing
