// Load and faults against the real program: idle crowds, a killed process, a vanished database
// folder and an outside lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {


// Each test starts its own service, puts it under load or takes something away from it, and then
// checks both the answers and whether it still serves. Registrations are the probe throughout:
// their ids run upwards from 1 in a fresh database, so an id shows whether a row was stored and
// whether a failed attempt used up a number. This helper reads that id from an answer, and the
// tests compare it with the rows in SQLite or with the next number expected.
int64_t idOf(const std::string& body) {
  auto p = body.find("\"id\":");
  // Skips the five characters of "id": and reads digits up to the brace. 0 stands for no id, as in
  // an error answer or an empty body.
  return p == std::string::npos ? 0 : std::atoll(body.c_str() + p + 5);
}

TEST(Faults, ThousandIdleConnectionsDoNotSlowRegistrations) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // The soft limit is raised to the hard one before the service starts, since a child process
  // inherits it and both ends need a descriptor for each of the 1000 connections.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur << " is below 1200";

  RunningService svc;
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(svc.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    idle.push_back(fd);
  }
  // Half of them have sent part of a request and stopped.
  for (size_t i = 0; i < idle.size(); i += 2) {
    // Promises 100 body bytes and sends 5, so the server has to keep waiting for the rest. The
    // length sent leaves out the literal's closing NUL, and MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test program.
    const char partial[] = "POST /api/goods/query HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nisbn=";
    ASSERT_GT(::send(idle[i], partial, sizeof partial - 1, MSG_NOSIGNAL), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::chrono::milliseconds worst{0};
  for (int i = 1; i <= 50; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = svc.post("/api/goods/query", "isbn=" + std::to_string(i));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    worst = std::max(worst, took);
    // Ids of exactly 1 to 50 also show that none of the 500 unfinished requests stored a row.
    ASSERT_EQ(r.body, "{\"code\":200,\"message\":\"success\",\"id\":" + std::to_string(i) + "}\n");
  }
  EXPECT_LT(worst.count(), 200) << "slowest registration";
  // Closed only now, so the whole crowd stays connected while the times are taken.
  for (int fd : idle) ::close(fd);
}

TEST(Faults, KillDuringRegistrationLoadLosesNoAnsweredRow) {
  RunningService svc;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<int64_t> answered;
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c) {
    // c is captured by value because the loop changes it while the threads run; the rest is shared
    // and outlives them through the joins below.
    clients.emplace_back([&, c] {
      for (int i = 0; !stop; ++i) {
        auto r = httpRequest(svc.port(), "POST", "/api/goods/query",
                             {{"Content-Type", "application/x-www-form-urlencoded"}},
                             "isbn=" + std::to_string(c + 1) + "-" + std::to_string(i), std::chrono::seconds(2));
        // Only ids a client has read count as promised. A row stored just before the kill whose
        // answer was lost may be there or not, so the comparison below goes one way only.
        if (int64_t id = idOf(r.body); id > 0) {
          std::lock_guard lock(mu);
          answered.push_back(id);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // SIGKILL cannot be caught, so no shutdown code runs. stop is set after the process has gone,
  // which keeps the clients sending at the moment of the kill.
  svc.process().signal(SIGKILL);
  svc.process().wait(std::chrono::seconds(5));
  stop = true;
  // After the joins no thread writes to answered, so it is read without the mutex from here on.
  for (auto& t : clients) t.join();
  // With few answers, finding none missing would prove little.
  ASSERT_GT(answered.size(), 100u);

  svc.restart();
  EXPECT_EQ(firstRow(svc.dbPath(), "PRAGMA integrity_check"), "ok");
  std::set<int64_t> stored;
  sqlite3* db = nullptr;
  sqlite3_open_v2(svc.dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM goods_pricing", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) stored.insert(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  size_t missing = 0;
  for (int64_t id : answered) missing += !stored.count(id);
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered ids";
  // The restarted service goes on numbering after the last stored row.
  auto next = idOf(svc.post("/api/goods/query", "isbn=after").body);
  // The set is sorted, so rbegin is the greatest stored id.
  EXPECT_GT(next, *stored.rbegin());
}

TEST(Faults, VanishedFolderAndOutsideLockAreReportedAndServingGoesOn) {
  RunningService svc;
  ASSERT_EQ(idOf(svc.post("/api/goods/query", "isbn=1").body), 1);

  // Another program holds the lock past the busy timeout: a registration fails with the store's
  // text once the timeout has run out; the token list, a quick read, does not wait at all.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(svc.dbPath().c_str(), &other), SQLITE_OK);
  // An exclusive transaction keeps other connections from writing until the ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto locked = svc.post("/api/goods/query", "isbn=2");
  EXPECT_EQ(locked.body,
            "{\"code\":500,\"message\":\"保存记录失败: 插入记录失败: database is locked (5) (SQLITE_BUSY)\"}\n");
  EXPECT_NE(svc.process().stderrText().find(" 保存记录失败: 插入记录失败: database is locked (5) (SQLITE_BUSY)\n"),
            std::string::npos);
  auto list = svc.get("/api/token/list");
  EXPECT_EQ(list.body, "{\"code\":500,\"message\":\"查询失败: database is locked (5) (SQLITE_BUSY)\"}\n");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The id is 2, not 3: the registration refused under the lock used up no number.
  EXPECT_EQ(idOf(svc.post("/api/goods/query", "isbn=3").body), 2);

  // The data folder is removed under the running service.
  std::filesystem::remove_all(svc.dir().path() / "data");
  auto gone = svc.post("/api/goods/query", "isbn=4");
  // The failure is in the body's code; the HTTP status stays 200. Only the start of the message is
  // compared, as the rest is SQLite's own reason.
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body.rfind("{\"code\":500,\"message\":\"保存记录失败: 插入记录失败: ", 0), 0u) << gone.body;
  auto set = svc.post("/api/config/price/set", "new_price=1");
  EXPECT_EQ(set.body.rfind("{\"code\":500,\"message\":\"保存配置失败: ", 0), 0u) << set.body;
  EXPECT_TRUE(svc.process().running());
  EXPECT_EQ(httpRequest(svc.port(), "OPTIONS", "/api/goods/query").status, 200);
}

}  // namespace
}  // namespace pricing::testing
