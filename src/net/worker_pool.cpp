#include "net/worker_pool.hpp"

#include <chrono>

namespace pricing::net {

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads) {}

WorkerPool::~WorkerPool() {
  std::list<Worker> workers;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notifyAll();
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
  MutexLock lock(mu_);
  reapEnded();
  queue_.push_back(std::move(task));
  if (idle_ > 0) cv_.notifyOne();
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
  MutexLock lock(mu_);
  for (;;) {
    while (queue_.empty()) {
      if (stopping_) {
        --running_;
        self.ended = true;
        return;
      }
      const auto linger = idle_ < kSpareIdle ? kIdleLinger : kSurplusLinger;
      ++idle_;
      const auto giveUp = std::chrono::steady_clock::now() + linger;
      bool woke = true;
      while (queue_.empty() && !stopping_ && woke) woke = cv_.waitUntil(lock, giveUp);
      woke = woke || !queue_.empty() || stopping_;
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
