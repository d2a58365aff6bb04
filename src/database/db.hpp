#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace pricing::database {

// A value bound to a "?" placeholder: text, 64-bit integer, double, or a boolean (stored 1 / 0).
using Value = std::variant<std::string_view, int64_t, double, bool>;

// One row of a query, valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // Plain reads refuse NULL, like a scan into a typed field; a value of another storage class is
  // read through its text (any value is text), and one whose text does not convert is refused.
  Result<int64_t> int64(int col) const;
  Result<double> real(int col) const;
  Result<std::string> text(int col) const;
  // 1 is true and 0 false; any other value, NULL included, is a conversion failure.
  Result<bool> boolean(int col) const;
  // NULL reads as nullopt.
  Result<std::optional<double>> nullableReal(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

struct ExecResult {
  int64_t lastInsertId = 0;
  int64_t changes = 0;
};

// How long a statement waits for another process's lock (a backup, a viewer holding the file)
// before it fails with the busy error.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The process's one SQLite connection, opened read-write/create, URI names, serialised threading
// mode, extended result codes, a busy timeout. The file is opened by the first statement, not by
// the constructor.
//
// Thread-safe: every call holds mu_ from preparing through reading the row id, change count and
// error message, which are per-connection state that another thread's statement would overwrite.
// After close() every statement fails with "sql: database is closed" (a second close() does nothing).
//
// Waiting for another process's lock: a statement waits up to busyTimeout, holding mu_ (so the
// other calls wait behind it), except on threads that serve other clients: the lone grouped
// statement tried on its caller's thread and quick reads (QuickReads) do not wait at all (see
// execGrouped and QuickReads).
class Database {
 public:
  explicit Database(std::string path, std::chrono::milliseconds busyTimeout = kBusyTimeout);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs a script of several statements (no parameters) in one transaction; stops at the first
  // failure and then undoes the statements before it.
  Status execScript(std::string_view sql);
  // Runs one statement with bound values.
  Result<ExecResult> exec(std::string_view sql, std::initializer_list<Value> args);
  // Runs one write statement like exec, but lets statements that arrive while another commit is
  // in flight share the next transaction: one commit (one wait for the disk) for the whole group.
  // Each statement keeps its own result and row id, and a statement that fails does not fail the
  // others. done gets the result once the statement's transaction is committed: at once, on the
  // caller's thread, when no other commit was in flight or waiting, no plain write (exec,
  // execScript) held or waited for the connection, and no other process's lock was in the way (the
  // caller then commits its statement itself and nothing changes threads); otherwise later, on the
  // committer thread, which runs the waiting statements as one group and waits for another
  // process's lock once per group. So the caller's thread never waits for another process, nor
  // behind a plain write that may be waiting for one (short of one that takes the connection in
  // the instant between the check and the lock). done must not wait for another grouped statement.
  using Done = std::function<void(Result<ExecResult>)>;
  void execGrouped(std::string_view sql, std::initializer_list<Value> args, Done done);
  // Runs one query; onRow is called for each row; a false Result from onRow stops and is returned.
  using RowFn = std::function<Status(const Row&)>;
  Status query(std::string_view sql, std::initializer_list<Value> args, const RowFn& onRow);
  Status close();

  // The result of a read, remembered under its key while the database file stays unchanged by
  // every connection in every process: the next read with the key then costs one small file read
  // instead of a transaction with its file locks. load(bool& keep) makes the result; failures,
  // and results for which load clears keep (say, rows cut short), are not remembered. The key
  // names the read (its SQL): one key, one result type.
  template <class T, class Load>
  Result<T> rememberedRead(const std::string& key, Load load);

  // True when nothing but quick reads (see QuickReads) runs or waits for the connection at this
  // moment. A caller that must not wait (a network thread serving other clients) checks this
  // before a quick read; a statement that starts right after the check still makes it wait, but
  // for that one statement only.
  bool idle() const noexcept { return users_.load(std::memory_order_relaxed) == 0; }

 private:
  // Holds mu_ for one call and, unless it is a quick read, counts it as a user of the connection
  // from before it waits; a plain write is also counted in plainWrites_.
  class Use {
   public:
    explicit Use(Database& db, bool plainWrite = false);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Database& db_;
    bool counted_;
    bool plainWrite_;
  };

  // While it lives, the statements run on the connection wait for another process's lock no
  // longer than budget in all (zero: not at all, they fail at once with the busy error); then the
  // connection's own busy timeout is back. Constructed with mu_ held and the connection open.
  class WaitBudget {
   public:
    WaitBudget(Database& db, std::chrono::milliseconds budget);
    ~WaitBudget();
    WaitBudget(const WaitBudget&) = delete;
    WaitBudget& operator=(const WaitBudget&) = delete;
    // Called before each statement: gives it what is left of the budget.
    void arm();

   private:
    Database& db_;
    std::chrono::steady_clock::time_point deadline_;
  };

  struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

  // A statement waiting for a group commit; its texts are copied so the caller's may go away.
  using OwnedValue = std::variant<std::string, int64_t, double, bool>;
  struct Pending {
    std::string sql;
    std::vector<OwnedValue> args;
    Done done;
  };
  // Queues a statement for the committer, starting it when needed, and wakes it when no commit is
  // in flight. lock holds groupMu_ and is released on return.
  void enqueue(std::unique_lock<std::mutex>& lock, std::string_view sql, std::initializer_list<Value> args, Done done);
  // The lone grouped statement on its caller's thread, which must not wait for another process:
  // nullopt when another process's lock is in the way (the statement then left nothing behind).
  std::optional<Result<ExecResult>> execUnlessLocked(std::string_view sql, std::initializer_list<Value> args);
  std::vector<Result<ExecResult>> runGroup(const std::vector<Pending>& group);
  Result<ExecResult> stepOnce(std::string_view sql, const std::vector<OwnedValue>& args);  // mu_ held
  void commitLoop();
  void stopCommitter();

  Result<sqlite3*> connection();                                                    // mu_ held
  Result<sqlite3_stmt*> prepare(std::string_view sql, std::initializer_list<Value> args);  // mu_ held

  std::mutex mu_;  // guards everything below and orders all use of the connection
  std::atomic<int> users_{0};  // calls holding or waiting for mu_, quick reads aside
  std::atomic<int> plainWrites_{0};  // exec and execScript calls holding or waiting for mu_
  std::string path_;
  std::chrono::milliseconds busyTimeout_;
  sqlite3* db_ = nullptr;
  bool closed_ = false;
  // Prepared statements kept for reuse, keyed by their SQL text; finalised before closing. Looked
  // up by the caller's text as it is, without a copy of it (the key type is transparent).
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Stmt, TextHash, std::equal_to<>> cache_;

  // A number that changes with every transaction that changes the file; nullopt when it cannot
  // be read or does not work that way (a new empty file, write-ahead-log mode).
  std::optional<uint32_t> fileVersion();
  struct VersionFile;  // the database file opened a second time, read-only, to read that number
  std::shared_mutex versionMu_;  // guards versionFile_ and remembered_
  std::unique_ptr<VersionFile> versionFile_;
  struct Remembered {
    uint32_t version;
    std::shared_ptr<const void> value;
  };
  std::unordered_map<std::string, Remembered> remembered_;

  std::mutex groupMu_;  // guards the four below
  std::condition_variable groupReady_;  // the committer waits here for statements to run
  std::vector<Pending> queue_;  // waiting for the next group
  bool committing_ = false;     // a group (or a lone statement) is being committed
  bool stopping_ = false;       // close(): the committer ends once the queue is empty
  // Started when the first statement has to wait; runs every group after that.
  std::thread committer_;
};

template <class T, class Load>
Result<T> Database::rememberedRead(const std::string& key, Load load) {
  // Taken before the read: a change that lands in between makes the next call read again.
  std::optional<uint32_t> version = fileVersion();
  if (version) {
    std::shared_lock lock(versionMu_);
    if (auto it = remembered_.find(key); it != remembered_.end() && it->second.version == *version) {
      return *static_cast<const T*>(it->second.value.get());
    }
  }
  bool keep = true;
  Result<T> r = load(keep);
  if (r && keep && version) {
    std::unique_lock lock(versionMu_);
    remembered_[key] = Remembered{*version, std::make_shared<const T>(*r)};
  }
  return r;
}

// While one lives, the calls its thread makes are quick reads of a few rows: they leave
// Database::idle() true, so quick readers on two threads never count as busy for each other. As
// they may run on a network thread, they never wait for another process's lock: one that meets
// such a lock (another process committing) fails at once with the busy error.
class QuickReads {
 public:
  QuickReads();
  ~QuickReads();
  QuickReads(const QuickReads&) = delete;
  QuickReads& operator=(const QuickReads&) = delete;
};

// The error text of a failed SQLite call: the generic text of the code, ": " and the connection's
// message when that differs, the code in parentheses, and " (SQLITE_BUSY)" for code 5.
std::string sqliteErrorText(int rc, sqlite3* db);

// The process-wide handle; nullptr until InitDB has made it.
Database* DB();

// Creates "./data" when missing, makes the handle for dbPath and runs the schema script. Making
// the handle opens nothing, so a file that cannot be opened fails the script too.
// Error: "创建表失败: %w".
Status InitDB(const std::string& dbPath);
Status createTables();
// Closes the handle when there is one; no error when there is none.
Status CloseDB();

// For tests: replaces the process-wide handle (closing nothing).
void setDBForTesting(std::shared_ptr<Database> db);

}  // namespace pricing::database
