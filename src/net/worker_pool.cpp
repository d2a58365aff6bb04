#include "net/worker_pool.hpp"

#include <chrono>

namespace pricing::net {

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads) {}

WorkerPool::~WorkerPool() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (Worker& w : workers) w.thread.join();
}

void WorkerPool::reapEnded() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    // The loop has returned and touches nothing of the pool any more: the join is immediate.
    it->thread.join();
    it = workers_.erase(it);
  }
}

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  reapEnded();
  queue_.push_back(std::move(task));
  if (idle_ > 0) cv_.notify_one();
  // Each idle thread takes one queued task; start another thread for the tasks beyond them.
  if (queue_.size() > idle_ && running_ < maxThreads_) {
    Worker& w = workers_.emplace_back();
    try {
      w.thread = std::thread([this, &w] { workerLoop(w); });
      ++running_;
    } catch (const std::system_error&) {
      // Out of threads: the caller hears of it; the task stays queued for a running thread.
      workers_.pop_back();
      throw;
    }
  }
}

void WorkerPool::workerLoop(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty()) {
      if (stopping_) {
        --running_;
        self.ended = true;
        return;
      }
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) {
        --running_;
        self.ended = true;
        return;
      }
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before taking the lock again
    lock.lock();
  }
}

}  // namespace pricing::net
