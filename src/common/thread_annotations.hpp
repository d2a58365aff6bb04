#pragma once

// Which lock guards which state, written so that clang checks it (-Wthread-safety, on in every
// clang build: CMakeLists.txt) instead of a comment saying "guards everything below". Under g++
// (Linux and the mingw Windows build) the macros expand to nothing and the wrappers are plain
// std::mutex, std::shared_mutex and std::condition_variable underneath.
//
// libstdc++'s mutexes carry no annotations, so shared state is guarded by the wrappers below:
//
//   class Queue {
//    public:
//     void push(Job job) {
//       pricing::MutexLock lock(mu_);
//       jobs_.push_back(std::move(job));
//       ready_.notifyOne();  // may be called with or without the lock held
//     }
//     Job pop() {
//       pricing::MutexLock lock(mu_);
//       // The condition is tested here, where clang sees the lock held (a lambda's body is
//       // checked on its own, without the caller's locks: see below).
//       while (jobs_.empty()) ready_.wait(lock);
//       return takeFront();
//     }
//
//    private:
//     Job takeFront() REQUIRES(mu_);  // the caller holds mu_
//
//     pricing::Mutex mu_;
//     pricing::CondVar ready_;            // signalled when jobs_ gains a job
//     std::deque<Job> jobs_ GUARDED_BY(mu_);
//   };
//
// A MutexLock may be unlocked and locked again inside its scope (for work done without the
// lock); it unlocks at scope end only if it holds the lock then. A timed wait is a loop over a
// deadline:
//
//   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
//   while (jobs_.empty() && !stopping_)
//     if (!ready_.waitUntil(lock, deadline)) break;  // timed out: the loop's condition decides
//
// A longer condition may go in a lambda that says which lock it needs:
//   auto ready = [&]() REQUIRES(mu_) { return !jobs_.empty() || stopping_; };
//   while (!ready()) ready_.wait(lock);
//
// REQUIRES(mu_) on a function says its caller holds mu_; EXCLUDES(mu_) that it must not (the
// function takes mu_ itself). A helper runs under its caller's lock and leaves unlocking to the
// caller: clang 19 cannot follow a MutexLock passed by reference and unlocked inside, so a helper
// that used to take a std::unique_lock& and unlock it returns what the caller is to do once it has
// unlocked (whom to wake, what to call). An RAII class of our own that locks in its constructor and
// unlocks in its destructor is itself a SCOPED_CAPABILITY, its constructor ACQUIRE(the mutex)
// and its destructor RELEASE(). What the analysis still cannot follow is marked
// NO_THREAD_SAFETY_ANALYSIS, with a comment saying why the locking is sound.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define PRICING_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PRICING_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks ("mutex" names the kind in clang's messages).
#define CAPABILITY(x) PRICING_THREAD_ANNOTATION(capability(x))
// On a class: an RAII object that holds the locks its constructor acquires until it is destroyed.
#define SCOPED_CAPABILITY PRICING_THREAD_ANNOTATION(scoped_lockable)
// On a member or global: read or written only with the given lock held (reads may share it).
#define GUARDED_BY(x) PRICING_THREAD_ANNOTATION(guarded_by(x))
// On a pointer: what it points to is guarded by the given lock (the pointer itself is not).
#define PT_GUARDED_BY(x) PRICING_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock: the order locks are taken in when both are held.
#define ACQUIRED_BEFORE(...) PRICING_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PRICING_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds the locks (exclusively, or at least shared).
#define REQUIRES(...) PRICING_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PRICING_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the locks and returns holding them (no argument: the object itself).
#define ACQUIRE(...) PRICING_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PRICING_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it is entered holding the locks and returns without them.
#define RELEASE(...) PRICING_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PRICING_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PRICING_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it holds the locks afterwards exactly when it returns the given value.
#define TRY_ACQUIRE(...) PRICING_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) PRICING_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) PRICING_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it returns (a reference to) the given lock.
#define RETURN_CAPABILITY(x) PRICING_THREAD_ANNOTATION(lock_returned(x))
// On a function: it fails at run time unless the lock is held, and the analysis assumes it is.
#define ASSERT_CAPABILITY(x) PRICING_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) PRICING_THREAD_ANNOTATION(assert_shared_capability(x))
// On a function: its body is not checked. Say beside it why its locking is sound.
#define NO_THREAD_SAFETY_ANALYSIS PRICING_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pricing {

class MutexLock;
class CondVar;

// A std::mutex that clang's analysis knows as a lock. Prefer MutexLock to calling lock and unlock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to the end of its scope, like std::unique_lock: unlock() and
// lock() let a stretch of the scope run without it, and the destructor unlocks only a held lock.
// A CondVar waits on it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  // Takes over a lock the caller already holds (after a try_lock that succeeded).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : lock_(mu.mu_, std::adopt_lock) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A std::condition_variable for a Mutex held by a MutexLock. Every wait returns with the lock
// held again and may return without a notification: test the condition in a loop around it.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False when the deadline passed (the condition may still have come true: test it again).
  template <class Clock, class Duration>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }

  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A reader-writer lock: many readers, or one writer. Readers hold it through ReaderMutexLock,
// writers through WriterMutexLock; members it guards are read under either and written under the
// writer's lock only.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared, beside other readers, for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace pricing
