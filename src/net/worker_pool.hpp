#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "common/thread_annotations.hpp"

namespace pricing::net {

// Runs tasks on threads that are started when no idle thread is waiting and that end after a
// minute without work, or after kSurplusLinger when kSpareIdle others are idle already: a burst of
// requests leaves a few threads ready, not a crowd. Handlers may block (a marketplace login waits
// up to 15 s); a fixed-size pool would let a few such requests hold up every other client.
//
// The pool owns its threads: one that ended is joined by the next submit, and the destructor lets
// the queued tasks run, then joins every thread.
class WorkerPool {
 public:
  static constexpr size_t kSpareIdle = 4;
  static constexpr std::chrono::seconds kIdleLinger{60};
  static constexpr std::chrono::seconds kSurplusLinger{2};

  explicit WorkerPool(size_t maxThreads = 1024);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task) EXCLUDES(mu_);

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // the loop has returned; the thread only has to be joined
  };
  void workerLoop(Worker& self) EXCLUDES(mu_);
  // Joins the threads whose loop has returned.
  void reapEnded() REQUIRES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::list<Worker> workers_ GUARDED_BY(mu_);  // a list: a Worker stays where its thread found it
  size_t running_ GUARDED_BY(mu_) = 0;         // workers whose loop has not returned
  size_t idle_ GUARDED_BY(mu_) = 0;
  const size_t maxThreads_;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace pricing::net
