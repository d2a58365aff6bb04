#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace pricing::service {

// Sleeps for d, or until stop is requested if that comes first.
void sleepUnlessStopped(std::chrono::steady_clock::duration d, std::stop_token stop);

// Time as the engine sees it; tests replace it to run the timer and the spacing without waiting.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Sleeps for the duration; a sleep of the real clock ends early when the token's stop is requested.
  std::function<void(std::chrono::steady_clock::duration, std::stop_token)> sleepFor = sleepUnlessStopped;
};

// The timer: runs `cycle` at start + k·period (k = 1, 2, ...) while keepGoing() holds. A cycle
// that outlasts the period leaves one tick pending (the next cycle starts as soon as it ends);
// further missed ticks are dropped; cycles never overlap. Sleeps end early once stop is requested.
// `scheduled`, when given, hears each next tick as soon as it is set.
void runTicker(const Clock& clock, std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period,
               const std::function<void()>& cycle, const std::function<bool()>& keepGoing, std::stop_token stop = {},
               const std::function<void(std::chrono::steady_clock::time_point)>& scheduled = {});

// The timer thread: one pricing cycle per tick (runTicker), then the work registered to run
// between cycles (such as bringing an index up to date), which a stop asked for during the cycle
// skips. It owns its thread and the time of the next tick; the stop comes from the caller's token.
class Ticker {
 public:
  explicit Ticker(Clock clock) : clock_(std::move(clock)) {}
  ~Ticker() { join(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Work to run after each cycle; only before start.
  void afterEachTick(std::function<void()> work) { afterTick_.push_back(std::move(work)); }
  // Starts the thread: the first cycle one period from now. Returns at once.
  void start(std::chrono::steady_clock::duration period, std::function<void()> cycle, std::stop_token stop);
  // Waits for the thread to end (after the token's stop was requested).
  void join();
  // When the next cycle is due on the steady clock; nullopt while no timer runs.
  std::optional<std::chrono::steady_clock::time_point> nextTick() const;

 private:
  Clock clock_;
  std::vector<std::function<void()>> afterTick_;
  // The next tick in the steady clock's ticks since its epoch; 0: no timer.
  std::atomic<std::chrono::steady_clock::rep> nextTick_{0};
  std::jthread thread_;
};

}  // namespace pricing::service
