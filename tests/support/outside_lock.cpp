/*
 * Keeps a transaction open from a second SQLite connection on a thread of its own. The constructor
 * waits on a promise until that thread has tried the opening SQL; the thread then waits for the
 * stop promise or the time limit, rolls back and closes.
 */
#include "support/outside_lock.hpp"

#include <sqlite3.h>

namespace pricing::testing {

OutsideLock::OutsideLock(const std::string& dbPath, std::string begin, std::chrono::milliseconds hold) {
  std::promise<bool> ready;
  std::future<bool> isReady = ready.get_future();
  holder_ = std::thread([this, dbPath, begin = std::move(begin), hold, ready = std::move(ready),
                         stop = stop_.get_future()]() mutable {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    ready.set_value(ok);
    if (ok) stop.wait_for(hold);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  });
  taken_ = isReady.get();
}

void OutsideLock::release() {
  // The destructor's call after an earlier release() ends here, since setting the promise twice
  // would throw.
  if (!holder_.joinable()) return;
  stop_.set_value();
  holder_.join();
}

OutsideLock::~OutsideLock() { release(); }

}  // namespace pricing::testing
