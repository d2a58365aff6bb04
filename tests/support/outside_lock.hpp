#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace pricing::testing {

// Another program's hold on a database file (a viewer with unsaved edits, a backup reading it):
// a second connection of its own, on a thread of its own, that runs `begin` (for example
// "BEGIN IMMEDIATE", or "BEGIN; SELECT count(*) FROM goods_pricing" for a reader's lock) and
// keeps the transaction open for `hold`, or until release() or the end of the object if that
// comes first.
// The lock is held when the constructor returns; `taken()` says whether `begin` succeeded.
class OutsideLock {
 public:
  OutsideLock(const std::string& dbPath, std::string begin, std::chrono::milliseconds hold);
  ~OutsideLock();
  OutsideLock(const OutsideLock&) = delete;
  OutsideLock& operator=(const OutsideLock&) = delete;

  bool taken() const { return taken_; }
  // Lets the lock go now, if `hold` has not passed yet.
  void release();

 private:
  std::promise<void> stop_;
  std::thread holder_;
  bool taken_ = false;
};

}  // namespace pricing::testing
