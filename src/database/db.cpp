#include "database/db.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "database/schema.hpp"

namespace pricing::database {

namespace {

Error scanError(int col, sqlite3_stmt* stmt, const std::string& what) {
  const char* name = sqlite3_column_name(stmt, col);
  return Error("sql: Scan error on column index " + std::to_string(col) + ", name \"" + (name ? name : "") +
               "\": " + what);
}

// Binds one value (a Value, or the owned copy a queued statement keeps) to placeholder idx; the
// text is not copied, so it must outlive the statement's run.
template <class V>
int bindValue(sqlite3_stmt* stmt, int idx, const V& value) {
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt, idx);
        } else if constexpr (std::is_same_v<T, bool>) {
          return sqlite3_bind_int64(stmt, idx, x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt, idx, x);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, idx, x);
        } else {
          // Empty text stays text: a null data pointer would bind NULL.
          return sqlite3_bind_text64(stmt, idx, x.data() ? x.data() : "", x.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
      },
      value);
}

std::string columnText(sqlite3_stmt* stmt, int col) {
  const unsigned char* p = sqlite3_column_text(stmt, col);
  int n = sqlite3_column_bytes(stmt, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string sqliteErrorText(int rc, sqlite3* db) {
  std::string text = sqlite3_errstr(rc);
  if (db) {
    const char* specific = sqlite3_errmsg(db);
    if (specific && text != specific) {
      text += ": ";
      text += specific;
    }
  }
  text += " (" + std::to_string(rc) + ")";
  if (rc == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return text;
}

Result<int64_t> Row::int64(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt_, col);
    case SQLITE_NULL: return std::unexpected(scanError(col, stmt_, "converting NULL to int64 is unsupported"));
    default: {
      std::string s = columnText(stmt_, col);
      int64_t v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::unexpected(scanError(col, stmt_, "converting \"" + s + "\" to a int64: invalid syntax"));
      return v;
    }
  }
}

Result<double> Row::real(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, col);
    case SQLITE_NULL: return std::unexpected(scanError(col, stmt_, "converting NULL to float64 is unsupported"));
    default: {
      std::string s = columnText(stmt_, col);
      double v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return std::unexpected(scanError(col, stmt_, "converting \"" + s + "\" to a float64: invalid syntax"));
      return v;
    }
  }
}

Result<std::string> Row::text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL)
    return std::unexpected(scanError(col, stmt_, "converting NULL to string is unsupported"));
  return columnText(stmt_, col);
}

Result<std::string_view> Row::textView(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL)
    return std::unexpected(scanError(col, stmt_, "converting NULL to string is unsupported"));
  // The text first, then its length: the length of the text form, once SQLite has made it.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

Result<bool> Row::boolean(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_INTEGER) {
    int64_t v = sqlite3_column_int64(stmt_, col);
    if (v == 0 || v == 1) return v == 1;
    return std::unexpected(scanError(col, stmt_, "couldn't convert " + std::to_string(v) + " into type bool"));
  }
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL)
    return std::unexpected(scanError(col, stmt_, "converting NULL to bool is unsupported"));
  return std::unexpected(scanError(col, stmt_, "couldn't convert \"" + columnText(stmt_, col) + "\" into type bool"));
}

Result<std::optional<double>> Row::nullableReal(int col) const {
  if (isNull(col)) return std::optional<double>();
  auto v = real(col);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

// The database file opened a second time through SQLite's own file layer, read-only, for the
// change counter in its header. Going through that layer keeps SQLite's locks intact: on Linux,
// closing any descriptor of a file drops every lock the process holds on it, and the layer knows
// to keep such a descriptor open until the locks are gone.
struct Database::VersionFile {
  sqlite3_vfs* vfs = nullptr;
  sqlite3_filename name = nullptr;  // the layer keeps pointing at it while the file is open
  std::unique_ptr<std::max_align_t[]> storage;
  bool open = false;

  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(storage.get()); }
  ~VersionFile() {
    if (open && file()->pMethods) file()->pMethods->xClose(file());
    sqlite3_free_filename(name);
  }
};

Database::Database(std::string path, std::chrono::milliseconds busyTimeout)
    : path_(std::move(path)), busyTimeout_(busyTimeout) {}

Database::~Database() { (void)close(); }

Result<sqlite3*> Database::connection() {
  if (closed_) return fail("sql: database is closed");
  if (db_) return db_;
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
  if (db) sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) {
    std::string text = sqliteErrorText(db ? sqlite3_extended_errcode(db) : rc, db);
    sqlite3_close(db);
    return fail(text);
  }
  sqlite3_busy_timeout(db, static_cast<int>(busyTimeout_.count()));
  db_ = db;
  return db_;
}

Result<sqlite3_stmt*> Database::prepare(std::string_view sql, std::initializer_list<Value> args) {
  return prepare(sql, std::span<const Value>(args.begin(), args.size()));
}

Result<sqlite3_stmt*> Database::prepare(std::string_view sql, std::span<const Value> args) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto it = cache_.find(sql);
  sqlite3_stmt* stmt = nullptr;
  if (it != cache_.end()) {
    stmt = it->second.get();
  } else {
    std::string key(sql);
    int rc = sqlite3_prepare_v2(*conn, key.c_str(), static_cast<int>(key.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      std::string text = sqliteErrorText(sqlite3_extended_errcode(*conn), *conn);
      sqlite3_finalize(stmt);
      return fail(text);
    }
    cache_.emplace(std::move(key), Stmt(stmt));
  }
  int idx = 1;
  for (const Value& v : args) {
    if (int rc = bindValue(stmt, idx, v); rc != SQLITE_OK) {
      std::string text = sqliteErrorText(sqlite3_extended_errcode(*conn), *conn);
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      return fail(text);
    }
    ++idx;
  }
  return stmt;
}

Database::Use::Use(Database& db, bool plainWrite) : db_(db), plainWrite_(plainWrite) {
  // Counted before it waits: a grouped statement that sees it queues rather than wait behind it.
  if (plainWrite_) db_.plainWrites_.fetch_add(1, std::memory_order_relaxed);
  db_.mu_.lock();
}

Database::Use::~Use() {
  db_.mu_.unlock();
  if (plainWrite_) db_.plainWrites_.fetch_sub(1, std::memory_order_relaxed);
}

Database::WaitBudget::WaitBudget(Database& db, std::chrono::milliseconds budget)
    : conn_(db.db_), restore_(db.busyTimeout_), deadline_(std::chrono::steady_clock::now() + budget) {}

Database::WaitBudget::~WaitBudget() { sqlite3_busy_timeout(conn_, static_cast<int>(restore_.count())); }

void Database::WaitBudget::arm() {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  // Zero or less switches the wait off.
  sqlite3_busy_timeout(conn_, static_cast<int>(std::max<int64_t>(left.count(), 0)));
}

namespace {

// Leaves a cached statement ready for its next use, without pointers into the caller's texts.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

namespace {

Status stepRows(sqlite3* db, sqlite3_stmt* stmt, const Database::RowFn& onRow) {
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return fail(sqliteErrorText(rc, db));
    Row row(stmt);
    if (auto st = onRow(row); !st) return st;
  }
}

}  // namespace

Status Database::execScript(std::string_view sql) {
  Use use(*this, true);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // One transaction: a fresh database's schema costs one commit rather than one per statement
  // (each a wait for the disk), and a script that fails halfway leaves nothing behind.
  std::string script(sql);
  int rc = sqlite3_exec(*conn, "BEGIN", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(*conn, script.c_str(), nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(*conn, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = sqliteErrorText(sqlite3_extended_errcode(*conn), *conn);
    if (!sqlite3_get_autocommit(*conn)) sqlite3_exec(*conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(text);
  }
  return {};
}

Result<ExecResult> Database::exec(std::string_view sql, std::initializer_list<Value> args) {
  Use use(*this, true);
  auto stmt = prepare(sql, args);
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  int rc = sqlite3_step(*stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(sqliteErrorText(rc, db_));
  return ExecResult{sqlite3_last_insert_rowid(db_), sqlite3_changes64(db_)};
}

std::vector<Result<ExecResult>> Database::execTogether(std::span<const Statement> statements) {
  Use use(*this, true);
  std::vector<Result<ExecResult>> results;
  auto conn = connection();
  if (!conn) {
    results.emplace_back(std::unexpected(conn.error()));
    return results;
  }
  if (int rc = sqlite3_exec(*conn, "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    results.emplace_back(fail(sqliteErrorText(sqlite3_extended_errcode(*conn), *conn)));
    return results;
  }
  for (const Statement& s : statements) {
    auto stmt = prepare(s.sql, s.args);
    if (!stmt) {
      results.emplace_back(std::unexpected(stmt.error()));
      break;
    }
    ResetOnExit reset{*stmt};
    int rc = sqlite3_step(*stmt);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      results.emplace_back(fail(sqliteErrorText(rc, db_)));
      break;
    }
    results.emplace_back(ExecResult{sqlite3_last_insert_rowid(db_), sqlite3_changes64(db_)});
  }
  // Some failures (a full disk, an I/O error) end the transaction themselves: nothing is kept.
  std::optional<Error> undone;
  if (sqlite3_get_autocommit(*conn)) {
    undone = !results.empty() && !results.back() ? results.back().error() : Error("the transaction ended early");
  } else if (sqlite3_exec(*conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    undone = Error(sqliteErrorText(sqlite3_extended_errcode(*conn), *conn));
    if (!sqlite3_get_autocommit(*conn)) sqlite3_exec(*conn, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (undone)
    for (auto& r : results) r = std::unexpected(*undone);
  return results;
}

// The connection is held by the inTransaction call that made the Transaction, for its whole life.
Result<ExecResult> Database::Transaction::exec(std::string_view sql, std::span<const Value> args) {
  auto stmt = db_.prepare(sql, args);
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  int rc = sqlite3_step(*stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(sqliteErrorText(rc, db_.db_));
  return ExecResult{sqlite3_last_insert_rowid(db_.db_), sqlite3_changes64(db_.db_)};
}

Status Database::Transaction::query(std::string_view sql, std::initializer_list<Value> args, const RowFn& onRow) {
  auto stmt = db_.prepare(sql, args);
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  return stepRows(db_.db_, *stmt, onRow);
}

Status Database::inTransaction(const std::function<Status(Transaction&)>& body) {
  Use use(*this, true);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // IMMEDIATE: the write lock is taken (or waited for) before body reads, so what body read is
  // still true when it writes.
  if (sqlite3_exec(*conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(sqliteErrorText(sqlite3_extended_errcode(*conn), *conn));
  Transaction tx(*this);
  Status st = body(tx);
  if (st && sqlite3_get_autocommit(*conn)) st = fail("the transaction ended early");
  if (st && sqlite3_exec(*conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    st = fail(sqliteErrorText(sqlite3_extended_errcode(*conn), *conn));
  if (!st && !sqlite3_get_autocommit(*conn)) sqlite3_exec(*conn, "ROLLBACK", nullptr, nullptr, nullptr);
  return st;
}

std::optional<Result<ExecResult>> Database::execUnlessLocked(std::string_view sql,
                                                             std::initializer_list<Value> args) {
  Use use(*this);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // From the prepare on, which may have to read the schema from the file.
  WaitBudget noWait(*this, std::chrono::milliseconds(0));
  noWait.arm();
  auto stmt = prepare(sql, args);
  if (!stmt) {
    if ((sqlite3_extended_errcode(db_) & 0xff) == SQLITE_BUSY) return std::nullopt;
    return std::unexpected(stmt.error());
  }
  ResetOnExit reset{*stmt};
  int rc = sqlite3_step(*stmt);
  // An autocommit statement that meets a lock, even at its commit, is undone whole: it can run again.
  if ((rc & 0xff) == SQLITE_BUSY) return std::nullopt;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(sqliteErrorText(rc, db_));
  return ExecResult{sqlite3_last_insert_rowid(db_), sqlite3_changes64(db_)};
}

Result<ExecResult> Database::stepOnce(std::string_view sql, const std::vector<OwnedValue>& args) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = prepare(sql, {});
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  int idx = 1;
  for (const OwnedValue& v : args) {
    if (bindValue(*stmt, idx, v) != SQLITE_OK) return fail(sqliteErrorText(sqlite3_extended_errcode(db_), db_));
    ++idx;
  }
  int rc = sqlite3_step(*stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(sqliteErrorText(rc, db_));
  return ExecResult{sqlite3_last_insert_rowid(db_), sqlite3_changes64(db_)};
}

std::vector<Result<ExecResult>> Database::runGroup(const std::vector<Pending>& group) {
  Use use(*this);
  std::vector<Result<ExecResult>> results;
  results.reserve(group.size());
  auto conn = connection();
  // Another process's lock is waited for once per group, not once per statement: the group holds
  // the connection meanwhile, and every statement after the first would meet the same lock.
  std::optional<WaitBudget> budget;
  if (conn) budget.emplace(*this, busyTimeout_);
  auto step = [&](const Pending& p) REQUIRES(mu_) {
    if (budget) budget->arm();
    return stepOnce(p.sql, p.args);
  };
  auto oneByOne = [&]() REQUIRES(mu_) {
    results.clear();
    for (const Pending& p : group) results.push_back(step(p));
  };
  // Alone, a statement commits by itself: no transaction statements around it.
  if (group.size() == 1 || !conn || sqlite3_exec(*conn, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    oneByOne();
    return results;
  }
  bool rolledBack = false;
  for (const Pending& p : group) {
    results.push_back(step(p));
    // A failed statement normally undoes only itself; some failures (disk full, I/O) end the
    // whole transaction, and the statements before it are gone with it.
    if (!results.back() && sqlite3_get_autocommit(db_)) {
      rolledBack = true;
      break;
    }
  }
  if (!rolledBack) budget->arm();
  if (!rolledBack && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return results;
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // Nothing of the group was kept: give every statement its own commit and its own outcome.
  oneByOne();
  return results;
}

void Database::execGrouped(std::string_view sql, std::initializer_list<Value> args, Done done) {
  MutexLock lock(groupMu_);
  if (stopping_) {
    // Closed: the statement fails at once with the closed handle's error.
    lock.unlock();
    done(exec(sql, args));
    return;
  }
  // Another commit is in flight, or a plain write holds or waits for the connection (and may be
  // waiting for another process's lock): this statement joins the next group, and the caller goes
  // on with its other work.
  if (committing_ || !queue_.empty() || plainWrites_.load(std::memory_order_relaxed) > 0) {
    Queued queued = enqueue(sql, args, done);
    lock.unlock();
    afterEnqueue(std::move(queued), done);
    return;
  }
  // Nothing in flight: commit here and now, as a plain autocommit statement, sparing a lone request
  // two thread hand-offs. What arrives meanwhile queues up for the committer.
  committing_ = true;
  lock.unlock();
  std::optional<Result<ExecResult>> result = execUnlessLocked(sql, args);
  lock.lock();
  committing_ = false;
  if (!result && !stopping_) {
    // Another process holds the file: the committer waits for it rather than the caller.
    Queued queued = enqueue(sql, args, done);
    lock.unlock();
    afterEnqueue(std::move(queued), done);
    return;
  }
  // While closing, the committer waits for this commit to end before it looks at the queue again.
  bool wake = !queue_.empty() || stopping_;
  lock.unlock();
  if (wake) groupReady_.notifyOne();
  // Closing and the file locked: nothing runs the statement later, so it runs (and waits) here.
  if (!result) result = exec(sql, args);
  done(std::move(*result));
}

Database::Queued Database::enqueue(std::string_view sql, std::initializer_list<Value> args, Done& done) {
  if (!committer_.joinable()) {
    try {
      committer_ = std::thread([this] { commitLoop(); });
    } catch (const std::system_error& e) {
      // Out of threads: this statement fails; the next one tries again.
      return Queued{false, Error(std::string("sql: cannot start the committer thread: ") + e.what())};
    }
  }
  // Only a statement that waits needs copies of the caller's texts.
  Pending& me = queue_.emplace_back();
  me.sql.assign(sql);
  me.args.reserve(args.size());
  for (const Value& v : args) {
    std::visit([&](const auto& x) {
      if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string_view>) {
        me.args.emplace_back(std::string(x));
      } else {
        me.args.emplace_back(x);
      }
    }, v);
  }
  me.done = std::move(done);
  // A commit in flight looks at the queue when it ends.
  return Queued{!committing_, std::nullopt};
}

void Database::afterEnqueue(Queued queued, Done& done) {
  if (queued.failure) return done(std::unexpected(std::move(*queued.failure)));
  if (queued.wake) groupReady_.notifyOne();
}

void Database::commitLoop() {
  MutexLock lock(groupMu_);
  for (;;) {
    while (committing_ || (queue_.empty() && !stopping_)) groupReady_.wait(lock);
    if (queue_.empty()) return;  // stopping, and nothing left to run
    committing_ = true;
    std::vector<Pending> group;
    group.swap(queue_);
    lock.unlock();
    auto results = runGroup(group);
    // The next group may start while this one's callers hear of their results.
    lock.lock();
    committing_ = false;
    lock.unlock();
    for (size_t i = 0; i < group.size(); ++i) group[i].done(std::move(results[i]));
    lock.lock();
  }
}

void Database::stopCommitter() {
  std::thread committer;
  {
    MutexLock lock(groupMu_);
    stopping_ = true;
    committer.swap(committer_);
  }
  groupReady_.notifyAll();
  // Statements already queued still run (the connection is still open) and hear of their results.
  if (committer.joinable()) committer.join();
}


Result<int64_t> Database::queryInteger(std::string_view sql, std::initializer_list<Value> args) {
  int64_t n = 0;
  Status st = query(sql, args, [&](const Row& row) -> Status {
    auto v = row.int64(0);
    if (!v) return std::unexpected(v.error());
    n = *v;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return n;
}

Status Database::query(std::string_view sql, std::initializer_list<Value> args, const RowFn& onRow) {
  Use use(*this);
  auto stmt = prepare(sql, args);
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  return stepRows(db_, *stmt, onRow);
}

std::optional<Status> Database::tryQuery(std::string_view sql, std::initializer_list<Value> args, const RowFn& onRow) {
  if (!mu_.try_lock()) return std::nullopt;
  MutexLock lock(mu_, std::adopt_lock);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  // From the prepare on, which may have to read the schema from the file.
  WaitBudget noWait(*this, std::chrono::milliseconds(0));
  noWait.arm();
  auto stmt = prepare(sql, args);
  if (!stmt) return std::unexpected(stmt.error());
  ResetOnExit reset{*stmt};
  return stepRows(db_, *stmt, onRow);
}

Status Database::close() {
  stopCommitter();
  Use use(*this);
  if (closed_) return {};
  closed_ = true;
  cache_.clear();
  {
    WriterMutexLock lock(versionMu_);
    versionFile_.reset();
    remembered_.clear();
  }
  if (!db_) return {};
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return fail(sqliteErrorText(rc, db_));
  db_ = nullptr;
  return {};
}

std::optional<uint32_t> Database::fileVersion(bool mayWait) {
  {
    ReaderMutexLock lock(versionMu_);
    if (versionFile_) {
      // The first 100 bytes are the header. A read that overlaps a commit may mix old and new
      // bytes; then it matches no remembered version and the caller reads through SQLite.
      unsigned char header[100];
      sqlite3_file* f = versionFile_->file();
      if (f->pMethods->xRead(f, header, sizeof header, 0) != SQLITE_OK) return std::nullopt;
      // Bytes 18 and 19 are 1 in rollback-journal mode. In write-ahead-log mode commits go to
      // another file and leave the counter alone.
      if (header[18] != 1 || header[19] != 1) return std::nullopt;
      return static_cast<uint32_t>(header[24]) << 24 | static_cast<uint32_t>(header[25]) << 16 |
             static_cast<uint32_t>(header[26]) << 8 | static_cast<uint32_t>(header[27]);
    }
  }
  // First use: open the file the connection has open (nothing while it has none).
  if (mayWait) {
    mu_.lock();
  } else if (!mu_.try_lock()) {
    return std::nullopt;
  }
  MutexLock use(mu_, std::adopt_lock);
  if (closed_ || db_ == nullptr) return std::nullopt;
  {
    ReaderMutexLock lock(versionMu_);
    if (versionFile_) return std::nullopt;  // another caller opened it meanwhile
  }
  const char* mainName = sqlite3_db_filename(db_, "main");
  if (mainName == nullptr || *mainName == '\0') return std::nullopt;  // an in-memory database
  auto vf = std::make_unique<VersionFile>();
  vf->vfs = sqlite3_vfs_find(nullptr);
  vf->name = sqlite3_create_filename(mainName, "", "", 0, nullptr);
  if (vf->vfs == nullptr || vf->name == nullptr) return std::nullopt;
  size_t words = (static_cast<size_t>(vf->vfs->szOsFile) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  vf->storage = std::make_unique<std::max_align_t[]>(words);
  int outFlags = 0;
  if (vf->vfs->xOpen(vf->vfs, vf->name, vf->file(), SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &outFlags) !=
      SQLITE_OK) {
    // A failed open may still have set up the file: close what it made.
    vf->open = true;
    return std::nullopt;
  }
  vf->open = true;
  {
    WriterMutexLock lock(versionMu_);
    versionFile_ = std::move(vf);
  }
  return std::nullopt;  // counts as unknown once; the next call reads the header
}

Result<std::unique_ptr<Database>> InitDB(const std::string& dbPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::status("./data", ec).type() == fs::file_type::not_found) {
    fs::create_directories("./data", ec);
    // rwxr-xr-x whatever the umask (on Windows: not read-only).
    fs::permissions("./data", fs::perms(0755), ec);
  }
  // Making the handle touches no file; a file that cannot be opened shows up with the script.
  auto db = std::make_unique<Database>(dbPath);
  if (auto st = createTables(*db); !st) return fail("创建表失败", st.error());
  return db;
}

namespace {

// A database made before some columns of pricing_attempt existed gets them, empty (NULL) in its
// older records.
Status addLaterAttemptColumns(Database& db) {
  std::vector<std::string> present;
  auto st = db.query("SELECT name FROM pragma_table_info('pricing_attempt')", {}, [&](const Row& row) -> Status {
    auto name = row.text(0);
    if (!name) return std::unexpected(name.error());
    present.push_back(std::move(*name));
    return {};
  });
  if (!st) return st;
  for (const auto& [name, type] : kAttemptLaterColumns) {
    if (std::find(present.begin(), present.end(), name) != present.end()) continue;
    // Fixed names and types of ours, never outside input.
    if (auto added = db.execScript(std::string("ALTER TABLE pricing_attempt ADD COLUMN ") + name + " " + type);
        !added)
      return added;
  }
  return {};
}

}  // namespace

Status createTables(Database& db) {
  if (auto st = db.execScript(kSchemaScript); !st) return st;
  if (auto st = db.execScript(kAttemptSchemaScript); !st) return st;
  if (auto st = addLaterAttemptColumns(db); !st) return st;
  if (auto st = db.execScript(kAttemptIndexScript); !st) return st;
  if (auto st = db.execScript(kPausedSchemaScript); !st) return st;
  // Its first fill reads the newest records of every book: only when it is made.
  auto competition = db.queryInteger("SELECT COUNT(*) FROM sqlite_master WHERE name = 'goods_competition'", {});
  if (!competition) return std::unexpected(competition.error());
  if (*competition == 0) {
    if (auto st = db.execScript(kCompetitionSchemaScript); !st) return st;
  }
  // The summary is filled from the rows when it is made, a scan of the stock: only once, not at
  // every start.
  int64_t present = 0;
  auto st = db.query(
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('goods_title_search', 'goods_title_search_mark', "
      "'goods_stock_count')",
      {},
      [&](const Row& row) -> Status {
        auto n = row.int64(0);
        if (!n) return std::unexpected(n.error());
        present = *n;
        return {};
      });
  if (!st) return st;
  if (present < 3) return db.execScript(kStockSummaryScript);
  // The search index of an earlier version held the titles alone.
  auto current = db.queryInteger(
      "SELECT COUNT(*) FROM sqlite_master WHERE name = 'goods_title_search' AND instr(sql, 'out_id') > 0", {});
  if (!current) return std::unexpected(current.error());
  if (*current > 0) return {};
  return db.execScript(std::string(kTitleOnlySearchDropScript) + kStockSummaryScript);
}

}  // namespace pricing::database
