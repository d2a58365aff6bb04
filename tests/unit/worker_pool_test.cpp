#include "net/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

#include "support/gate.hpp"

namespace pricing::net {
namespace {

using namespace std::chrono_literals;

size_t threadsOfThisProcess() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return pred();
}

// Blocking tasks each get a thread of their own, so none waits behind another; once a burst of
// them is done, the threads beyond the spare ones end within seconds, and the spare ones take the
// next task.
TEST(WorkerPool, ABurstLeavesOnlyTheSpareThreadsBehind) {
  constexpr int kBurst = 20;
  // A sanitizer's runtime starts a thread of its own with the first thread a program makes: count
  // from after it, so that only the pool's threads are in the difference.
  std::thread([] {}).join();
  const size_t before = threadsOfThisProcess();
  testing::Gate gate;
  WorkerPool pool;
  for (int i = 0; i < kBurst; ++i) pool.submit([&] { gate.pass(); });
  ASSERT_TRUE(gate.arrived(kBurst));
  EXPECT_GE(threadsOfThisProcess(), before + kBurst);
  gate.open();
  EXPECT_TRUE(within(10s, [&] { return threadsOfThisProcess() <= before + WorkerPool::kSpareIdle; }))
      << threadsOfThisProcess() - before;
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(within(10s, [&] { return ran.load(); }));
  EXPECT_LE(threadsOfThisProcess(), before + WorkerPool::kSpareIdle);
}

}  // namespace
}  // namespace pricing::net
