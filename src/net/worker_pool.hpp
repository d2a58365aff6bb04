#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace pricing::net {

// Runs tasks on threads that are started when no idle thread is waiting and that end after a
// minute without work. Handlers may block (a marketplace login waits up to 15 s); a fixed-size pool
// would let a few such requests hold up every other client.
//
// The pool owns its threads: one that ended is joined by the next submit, and the destructor lets
// the queued tasks run, then joins every thread.
class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads = 1024);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // the loop has returned; the thread only has to be joined
  };
  void workerLoop(Worker& self);
  // Joins the threads whose loop has returned. mu_ held.
  void reapEnded();

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;  // a list: a Worker stays where its thread found it
  size_t running_ = 0;         // workers whose loop has not returned
  size_t idle_ = 0;
  size_t maxThreads_;
  bool stopping_ = false;
};

}  // namespace pricing::net
