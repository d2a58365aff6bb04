// Compiled, never run, by clang with -Wthread-safety -Werror (tests/CMakeLists.txt): as written it
// must compile, and each PRICING_FAULT number leaves out or misplaces one lock, which the check
// must reject. A wrapper that lost an annotation would let its fault through.
#include <chrono>
#include <deque>

#include "common/thread_annotations.hpp"

#ifndef PRICING_FAULT
#define PRICING_FAULT 0
#endif

namespace {

class Queue {
 public:
  void push(int job) {
    pricing::MutexLock lock(mu_);
    jobs_.push_back(job);
    ready_.notifyOne();
  }

  // Waits until a job comes or the queue stops; -1 when it stopped or the wait timed out.
  int pop(std::chrono::milliseconds patience) {
    pricing::MutexLock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + patience;
#if PRICING_FAULT == 1
    // The condition in a lambda that does not say it needs the lock.
    auto ready = [&] { return !jobs_.empty() || stopping_; };
#else
    auto ready = [&]() REQUIRES(mu_) { return !jobs_.empty() || stopping_; };
#endif
    while (!ready())
      if (!ready_.waitUntil(lock, deadline)) break;
    if (jobs_.empty()) return -1;
    int job = takeFront();
    lock.unlock();
    job *= 2;  // work done without the lock
#if PRICING_FAULT == 2
    ++taken_;  // after unlock()
    lock.lock();
#else
    lock.lock();
    ++taken_;
#endif
    return job;
  }

  void stop() {
#if PRICING_FAULT != 3
    pricing::MutexLock lock(mu_);
#endif
    stopping_ = true;
    ready_.notifyAll();
  }

  int drain() {
#if PRICING_FAULT != 4
    pricing::MutexLock lock(mu_);
#endif
    int n = 0;
    while (!jobs_.empty()) n += takeFront();
    return n;
  }

 private:
  int takeFront() REQUIRES(mu_) {
    int job = jobs_.front();
    jobs_.pop_front();
    return job;
  }

  pricing::Mutex mu_;
  pricing::CondVar ready_;
  std::deque<int> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  int taken_ GUARDED_BY(mu_) = 0;
};

class Setting {
 public:
  int get() {
    pricing::ReaderMutexLock lock(mu_);
    return value_;
  }
  void set(int value) {
#if PRICING_FAULT == 5
    pricing::ReaderMutexLock lock(mu_);  // a reader's lock for a write
#else
    pricing::WriterMutexLock lock(mu_);
#endif
    value_ = value;
  }

 private:
  pricing::SharedMutex mu_;
  int value_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Queue q;
  q.push(1);
  int job = q.pop(std::chrono::milliseconds(1));
  q.stop();
  Setting s;
  s.set(job);
  return q.drain() + s.get();
}
