#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace pricing::net {

// Runs tasks on threads that are started when no idle thread is waiting and that end after a
// minute without work. Handlers may block (a marketplace login waits up to half a minute); a
// fixed-size pool would let a few such requests hold up every other client.
class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads = 1024);
  ~WorkerPool();  // asks the threads to end once the queue is empty; does not wait for them
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

 private:
  struct State {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    size_t threads = 0;
    size_t idle = 0;
    size_t maxThreads = 0;
    bool stopping = false;
  };
  static void workerLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace pricing::net
