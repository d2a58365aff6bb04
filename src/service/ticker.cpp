/*
 * Runs a callback on a grid of ticks fixed by the start time and period, one call at a time.
 * Ticker::start puts runTicker on its own thread and adds the afterTick_ work to each cycle, so
 * that work also counts towards the cycle's length. The next tick is shared with other threads
 * through the atomic nextTick_.
 */
#include "service/ticker.hpp"

#include <condition_variable>
#include <mutex>

namespace pricing::service {

void sleepUnlessStopped(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate stays false, so a spurious wakeup goes back to waiting; only the time limit or a
  // stop ends it.
  cv.wait_for(lock, stop, d, [] { return false; });
}

void runTicker(const Clock& clock, std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period,
               const std::function<void()>& cycle, const std::function<bool()>& keepGoing, std::stop_token stop,
               const std::function<void(std::chrono::steady_clock::time_point)>& scheduled) {
  auto firstTickAfter = [&](std::chrono::steady_clock::time_point t) { return start + ((t - start) / period + 1) * period; };
  auto nextTick = start + period;
  if (scheduled) scheduled(nextTick);
  while (keepGoing()) {
    auto now = clock.now();
    if (nextTick > now) clock.sleepFor(nextTick - now, stop);
    // The sleep may have ended early because of a stop, and then no cycle may begin.
    if (!keepGoing()) return;
    auto began = clock.now();
    cycle();
    // Ticks that fell during the cycle: the first stays pending (the next cycle starts at once),
    // the rest are dropped; later ticks keep the original spacing.
    auto ended = clock.now();
    auto following = firstTickAfter(began);
    // With a period of 10 s and a cycle begun at 20 s, an end at 24 s waits for 30 s; an end at 47
    // s starts the next at 47 s, and the one after is aimed at 50 s.
    nextTick = following <= ended ? ended : following;
    if (scheduled) scheduled(nextTick);
  }
}

void Ticker::start(std::chrono::steady_clock::duration period, std::function<void()> cycle, std::stop_token stop) {
  const auto start = clock_.now();
  thread_ = std::jthread([this, period, start, cycle = std::move(cycle), stop] {
    runTicker(
        clock_, start, period,
        [&] {
          cycle();
          // A stop asked for during the cycle starts no more writes.
          for (const auto& work : afterTick_)
            if (!stop.stop_requested()) work();
        },
        [&] { return !stop.stop_requested(); }, stop,
        [this](std::chrono::steady_clock::time_point t) { nextTick_.store(t.time_since_epoch().count()); });
    nextTick_.store(0);
  });
}

void Ticker::join() {
  if (thread_.joinable()) thread_.join();
}

std::optional<std::chrono::steady_clock::time_point> Ticker::nextTick() const {
  const auto ticks = nextTick_.load();
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

}  // namespace pricing::service
