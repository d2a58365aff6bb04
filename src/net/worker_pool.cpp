#include "net/worker_pool.hpp"

#include <chrono>
#include <thread>

namespace pricing::net {

WorkerPool::WorkerPool(size_t maxThreads) : state_(std::make_shared<State>()) { state_->maxThreads = maxThreads; }

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(task));
  if (state_->idle > 0) state_->cv.notify_one();
  // Each idle thread takes one queued task; start another thread for the tasks beyond them.
  if (state_->queue.size() > state_->idle && state_->threads < state_->maxThreads) {
    ++state_->threads;
    lock.unlock();
    // The thread owns a reference to the state, so it may outlive the pool object.
    std::thread(workerLoop, state_).detach();
  }
}

void WorkerPool::workerLoop(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    while (state->queue.empty()) {
      if (state->stopping) {
        --state->threads;
        return;
      }
      ++state->idle;
      bool woke = state->cv.wait_for(lock, std::chrono::seconds(60), [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woke) {
        --state->threads;
        return;
      }
    }
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before taking the lock again
    lock.lock();
  }
}

}  // namespace pricing::net
