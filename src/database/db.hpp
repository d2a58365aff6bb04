#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/thread_annotations.hpp"

namespace pricing::database {

// A value bound to a "?" placeholder: text, 64-bit integer, double, a boolean (stored 1 / 0), or
// NULL (std::monostate, see kNull).
using Value = std::variant<std::string_view, int64_t, double, bool, std::monostate>;
inline constexpr std::monostate kNull{};

// One row of a query, valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // The number of columns in the statement's result.
  int columns() const { return sqlite3_column_count(stmt_); }
  // Plain reads refuse NULL, like a scan into a typed field; a value of another storage class is
  // read through its text (any value is text), and one whose text does not convert is refused.
  Result<int64_t> int64(int col) const;
  Result<double> real(int col) const;
  Result<std::string> text(int col) const;
  // The text in place, without a copy: valid only inside the row callback.
  Result<std::string_view> textView(int col) const;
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
// statement tried on its caller's thread and tryQuery do not wait at all (see execGrouped and
// tryQuery).
class Database {
 public:
  explicit Database(std::string path, std::chrono::milliseconds busyTimeout = kBusyTimeout);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  using RowFn = std::function<Status(const Row&)>;

  // Runs a script of several statements (no parameters) in one transaction; stops at the first
  // failure and then undoes the statements before it.
  Status execScript(std::string_view sql);
  // Runs one statement with bound values.
  Result<ExecResult> exec(std::string_view sql, std::initializer_list<Value> args);
  // Runs statements in one transaction, in order: one commit (one wait for the disk) for all of
  // them. It stops at the first that fails; the ones before it are still committed, unless the
  // failure undid the transaction. One result per statement that ran; when the transaction was
  // undone or could not be committed, each of them holds that failure.
  struct Statement {
    std::string_view sql;
    std::span<const Value> args;
  };
  std::vector<Result<ExecResult>> execTogether(std::span<const Statement> statements);
  // The statements of one inTransaction call, run on the connection it holds. Lives only inside
  // that call's body.
  class Transaction {
   public:
    Result<ExecResult> exec(std::string_view sql, std::initializer_list<Value> args) {
      return exec(sql, std::span<const Value>(args.begin(), args.size()));
    }
    // Not checked by clang: the connection's mutex is held by the inTransaction call that made
    // this, for the Transaction's whole life, which the analysis cannot follow.
    Result<ExecResult> exec(std::string_view sql, std::span<const Value> args) NO_THREAD_SAFETY_ANALYSIS;
    Status query(std::string_view sql, std::initializer_list<Value> args, const RowFn& onRow)
        NO_THREAD_SAFETY_ANALYSIS;

   private:
    friend class Database;
    explicit Transaction(Database& db) : db_(db) {}
    Database& db_;
  };
  // Runs body in one transaction, all or nothing: committed when body succeeds, undone when it
  // fails (its error is returned) or the commit does. Other calls wait until it ends, so body
  // should be a bounded amount of work.
  Status inTransaction(const std::function<Status(Transaction&)>& body);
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
  Status query(std::string_view sql, std::initializer_list<Value> args, const RowFn& onRow);
  // The whole number in the first column of the first row a query gives (a count); 0 for no row.
  Result<int64_t> queryInteger(std::string_view sql, std::initializer_list<Value> args);
  Status close();

  // The result of a read, remembered under its key while the database file stays unchanged by
  // every connection in every process: the next read with the key then costs one small file read
  // instead of a transaction with its file locks. load(bool& keep) makes the result; failures,
  // and results for which load clears keep (say, rows cut short), are not remembered. The key
  // names the read (its SQL): one key, one result type.
  template <class T, class Load>
  Result<T> rememberedRead(const std::string& key, Load load);

  // The same query for a caller that must not wait (a network thread serving other clients):
  // nullopt at once, having run nothing, when another call of this process holds the connection.
  // It never waits for another process's lock either: a statement that meets one fails at once
  // with the busy error.
  std::optional<Status> tryQuery(std::string_view sql, std::initializer_list<Value> args, const RowFn& onRow);

  // rememberedRead for a caller that must not wait: load is a tryQuery and returns
  // std::optional<Result<T>>; nullopt (the connection was busy) is passed on and not remembered.
  template <class T, class Load>
  std::optional<Result<T>> tryRememberedRead(const std::string& key, Load load);

 private:
  // Holds mu_ for one call; a plain write is counted in plainWrites_ from before it waits.
  class SCOPED_CAPABILITY Use {
   public:
    explicit Use(Database& db, bool plainWrite = false) ACQUIRE(db.mu_);
    ~Use() RELEASE();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Database& db_;
    bool plainWrite_;
  };

  // While it lives, the statements run on the connection wait for another process's lock no
  // longer than budget in all (zero: not at all, they fail at once with the busy error); then the
  // connection's own busy timeout is back. Lives inside a hold of mu_, with the connection open.
  class WaitBudget {
   public:
    WaitBudget(Database& db, std::chrono::milliseconds budget) REQUIRES(db.mu_);
    ~WaitBudget();
    WaitBudget(const WaitBudget&) = delete;
    WaitBudget& operator=(const WaitBudget&) = delete;
    // Called before each statement: gives it what is left of the budget.
    void arm();

   private:
    sqlite3* conn_;
    std::chrono::milliseconds restore_;
    std::chrono::steady_clock::time_point deadline_;
  };

  struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

  // A statement waiting for a group commit; its texts are copied so the caller's may go away.
  using OwnedValue = std::variant<std::string, int64_t, double, bool, std::monostate>;
  struct Pending {
    std::string sql;
    std::vector<OwnedValue> args;
    Done done;
  };
  // Queues a statement for the committer, starting it when needed. What the caller is to do once
  // it has let go of groupMu_: wake the committer (no commit is in flight), or, when the committer
  // could not be started, hand done its failure.
  struct Queued {
    bool wake = false;
    std::optional<Error> failure;
  };
  Queued enqueue(std::string_view sql, std::initializer_list<Value> args, Done& done) REQUIRES(groupMu_);
  // Does what enqueue asked for; groupMu_ must be let go before.
  void afterEnqueue(Queued queued, Done& done) EXCLUDES(groupMu_);
  // The lone grouped statement on its caller's thread, which must not wait for another process:
  // nullopt when another process's lock is in the way (the statement then left nothing behind).
  std::optional<Result<ExecResult>> execUnlessLocked(std::string_view sql, std::initializer_list<Value> args);
  std::vector<Result<ExecResult>> runGroup(const std::vector<Pending>& group) EXCLUDES(mu_);
  Result<ExecResult> stepOnce(std::string_view sql, const std::vector<OwnedValue>& args) REQUIRES(mu_);
  void commitLoop() EXCLUDES(groupMu_);
  void stopCommitter() EXCLUDES(groupMu_);

  Result<sqlite3*> connection() REQUIRES(mu_);
  Result<sqlite3_stmt*> prepare(std::string_view sql, std::initializer_list<Value> args) REQUIRES(mu_);
  Result<sqlite3_stmt*> prepare(std::string_view sql, std::span<const Value> args) REQUIRES(mu_);

  Mutex mu_;  // orders all use of the connection
  std::atomic<int> plainWrites_{0};  // exec and execScript calls holding or waiting for mu_
  const std::string path_;
  const std::chrono::milliseconds busyTimeout_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  bool closed_ GUARDED_BY(mu_) = false;
  // Prepared statements kept for reuse, keyed by their SQL text; finalised before closing. Looked
  // up by the caller's text as it is, without a copy of it (the key type is transparent).
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Stmt, TextHash, std::equal_to<>> cache_ GUARDED_BY(mu_);

  // A number that changes with every transaction that changes the file; nullopt when it cannot
  // be read or does not work that way (a new empty file, write-ahead-log mode). The first call
  // opens the file a second time, holding mu_ (not when mayWait is false and mu_ is taken).
  std::optional<uint32_t> fileVersion(bool mayWait = true) EXCLUDES(mu_, versionMu_);
  template <class T>
  std::optional<Result<T>> recall(const std::string& key, std::optional<uint32_t> version) EXCLUDES(versionMu_);
  template <class T>
  void remember(const std::string& key, std::optional<uint32_t> version, const Result<T>& r, bool keep)
      EXCLUDES(versionMu_);
  struct VersionFile;  // the database file opened a second time, read-only, to read that number
  SharedMutex versionMu_;
  std::unique_ptr<VersionFile> versionFile_ GUARDED_BY(versionMu_);
  struct Remembered {
    uint32_t version;
    std::shared_ptr<const void> value;
  };
  std::unordered_map<std::string, Remembered> remembered_ GUARDED_BY(versionMu_);

  Mutex groupMu_;
  CondVar groupReady_;  // the committer waits here for statements to run
  std::vector<Pending> queue_ GUARDED_BY(groupMu_);  // waiting for the next group
  bool committing_ GUARDED_BY(groupMu_) = false;     // a group (or a lone statement) is being committed
  bool stopping_ GUARDED_BY(groupMu_) = false;       // close(): the committer ends once the queue is empty
  // Started when the first statement has to wait; runs every group after that.
  std::thread committer_ GUARDED_BY(groupMu_);
};

template <class T>
std::optional<Result<T>> Database::recall(const std::string& key, std::optional<uint32_t> version) {
  if (!version) return std::nullopt;
  ReaderMutexLock lock(versionMu_);
  if (auto it = remembered_.find(key); it != remembered_.end() && it->second.version == *version)
    return Result<T>(*static_cast<const T*>(it->second.value.get()));
  return std::nullopt;
}

template <class T>
void Database::remember(const std::string& key, std::optional<uint32_t> version, const Result<T>& r, bool keep) {
  if (!r || !keep || !version) return;
  WriterMutexLock lock(versionMu_);
  remembered_[key] = Remembered{*version, std::make_shared<const T>(*r)};
}

template <class T, class Load>
Result<T> Database::rememberedRead(const std::string& key, Load load) {
  // Taken before the read: a change that lands in between makes the next call read again.
  std::optional<uint32_t> version = fileVersion();
  if (auto r = recall<T>(key, version)) return std::move(*r);
  bool keep = true;
  Result<T> r = load(keep);
  remember(key, version, r, keep);
  return r;
}

template <class T, class Load>
std::optional<Result<T>> Database::tryRememberedRead(const std::string& key, Load load) {
  std::optional<uint32_t> version = fileVersion(false);
  if (auto r = recall<T>(key, version)) return r;
  bool keep = true;
  std::optional<Result<T>> r = load(keep);
  if (r) remember(key, version, *r, keep);
  return r;
}

// The error text of a failed SQLite call: the generic text of the code, ": " and the connection's
// message when that differs, the code in parentheses, and " (SQLITE_BUSY)" for code 5.
std::string sqliteErrorText(int rc, sqlite3* db);

// Creates "./data" when missing, makes the handle for dbPath and runs the schema script.
// Error: "创建表失败: %w" (a file that cannot be opened shows up there too: opening is lazy).
Result<std::unique_ptr<Database>> InitDB(const std::string& dbPath);
// The schema scripts (tables and indexes, each only when missing): the goods, tokens and settings,
// then the decision records beside them.
Status createTables(Database& db);

}  // namespace pricing::database
