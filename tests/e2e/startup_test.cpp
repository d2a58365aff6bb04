// The real program in a temp directory: start-up order, the route table, CORS and the exits.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <regex>

#include "support/service.hpp"

namespace pricing::testing {
namespace {

// Routes whose OPTIONS request is answered with the CORS headers. Routes that refuse other sites,
// such as /api/stats, do not belong here.
const char* const kRoutes[] = {"/api/goods/query",  "/api/token/add",       "/api/token/list",
                               "/api/token/delete", "/api/token/update",    "/api/token/enabled",
                               "/api/lorvo/login",  "/api/config/price/get", "/api/config/price/set"};

// The messages of the log entries, without their date-and-time prefix.
std::vector<std::string> logMessages(const std::string& text) {
  // Static, so the pattern is compiled once for all calls. A line without the date-and-time prefix
  // is dropped, so the indexes used by the tests count log entries and not raw lines.
  static const std::regex entry(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    std::string line = text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    std::smatch m;
    if (std::regex_match(line, m, entry)) out.push_back(m[1]);
    // A last line without a newline is still read, after which pos reaches the end of the text and
    // the loop stops.
    pos = e == std::string::npos ? text.size() : e + 1;
  }
  return out;
}

TEST(Startup, LogLinesConfigLineSchemaAndCleanStop) {
  // The callback address contains an ampersand on purpose, to see how the config line escapes it;
  // new_price gives that line an amount other than zero.
  RunningService svc("api_rate_limit: 3\ncallback_url: \"http://127.0.0.1:1/cb?a=1&b=2\"\nnew_price: 1.5\n");
  std::string port = std::to_string(svc.port());
  // This is the last of the four entries compared below, so waiting for it means the others are
  // already in the log.
  ASSERT_TRUE(svc.process().waitForStderr("服务器正在启动", std::chrono::seconds(10)));
  auto lines = logMessages(svc.process().stderrText());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "配置加载成功: port=" + port + ", timer=3600s, rate_limit=3s");
  EXPECT_EQ(lines[1], "数据库初始化成功");
  EXPECT_EQ(lines[2], "定时器已启动，3600秒后开始首次同步");
  EXPECT_EQ(lines[3], "服务器正在启动 " + port);
  EXPECT_EQ(svc.process().stdoutText(),
            "config: {\"Port\":\"" + port +
                "\",\"TimerInterval\":3600,\"APIRateLimit\":3,\"CallbackURL\":\"http://127.0.0.1:1/cb?a=1\\u0026b=2\","
                "\"NewPrice\":1.5,\"PlaceholderDownPrice\":0,\"MinShippingFee\":0,\"MinPrice\":0,\"QueryIndex\":0}\n");

  sqlite3* db = nullptr;
  // Opened read-only while the service is running: a database that was not created makes the open
  // fail instead of being created by the test.
  ASSERT_EQ(sqlite3_open_v2(svc.dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string names;
  // The inner query sorts the names before they are joined, since group_concat promises no order
  // of its own. Names beginning with sqlite_ are left out because SQLite makes those itself.
  sqlite3_exec(
      db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name)",
      [](void* out, int, char** v, char**) {
        *static_cast<std::string*>(out) = v[0] ? v[0] : "";
        // Anything other than 0 would make sqlite3_exec abort the query.
        return 0;
      },
      &names, nullptr);
  sqlite3_close(db);
  // The list holds tables, indexes and triggers together, so a schema change of any of these kinds
  // has to be entered here at its sorted place.
  EXPECT_EQ(names,
            "goods_competition,goods_competition_goods_delete,goods_competition_listings,"
            "goods_competition_sync_insert,goods_competition_sync_update,"
            "goods_paused,goods_pricing,goods_requeue,goods_stock_count,goods_stock_count_delete,goods_stock_count_insert,"
            "goods_stock_count_update,goods_title_search,goods_title_search_config,goods_title_search_data,"
            "goods_title_search_delete,goods_title_search_docsize,goods_title_search_idx,"
            "goods_title_search_insert,goods_title_search_mark,goods_title_search_update,idx_goods_competition_unsynced,idx_goods_pricing_queue,idx_goods_pricing_status,idx_isbn,idx_out_id,idx_pricing_attempt_goods,"
            "idx_pricing_attempt_outcome,idx_pricing_attempt_started_at,idx_pricing_attempt_token,"
            "idx_pricing_attempt_token_outcome,idx_pricing_attempt_token_refused,lorvo_config,lorvo_token,"
            "pricing_attempt");

  svc.process().signal(SIGTERM);
  // Waiting for the exit also completes the log, which the absence check below depends on.
  EXPECT_EQ(svc.process().wait(std::chrono::seconds(10)), 0);
  // A port given in the settings is not repeated in a second line.
  EXPECT_EQ(svc.process().stderrText().find("服务器监听端口"), std::string::npos);
}

// With port "" or "0" the system picks the port; the log names the one actually bound, and the
// service answers there.
TEST(Startup, PortChosenBySystemIsLogged) {
  // The values carry their own YAML quotes, so the first is an empty string and not a missing
  // value.
  for (const char* port : {"\"\"", "\"0\""}) {
    SCOPED_TRACE(port);
    TempDir dir;
    dir.write("config/config.yaml", std::string("port: ") + port + "\ntimer_interval: 3600\n");
    // Started directly, as the port is unknown until the log names it.
    Process p(programPath(), {}, dir.path());
    ASSERT_TRUE(p.waitForStderr("服务器监听端口 ", std::chrono::seconds(10))) << p.stderrText();
    auto lines = logMessages(p.stderrText());
    // The four entries of an ordinary start, then a fifth with the port that was bound.
    ASSERT_GE(lines.size(), 5u);
    // The fourth entry repeats the setting as given, so for an empty port nothing follows the
    // space.
    EXPECT_EQ(lines[3], std::string("服务器正在启动 ") + (std::string(port) == "\"0\"" ? "0" : ""));
    std::smatch m;
    // The first digit may not be 0, so a log that merely echoed the setting "0" would not match.
    ASSERT_TRUE(std::regex_match(lines[4], m, std::regex("服务器监听端口 ([1-9][0-9]*)"))) << lines[4];
    auto bound = static_cast<unsigned short>(std::stoi(m[1]));
    // An answer on the parsed port shows that the logged number is the one in use.
    EXPECT_EQ(httpRequest(bound, "OPTIONS", "/api/goods/query").status, 200);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
  }
}

// A settings path that is a pipe nobody writes to, or a link to a device that never ends, used to
// hang the start (deaf to SIGTERM, or growing without bound); now the start stops at once.
TEST(Startup, ConfigThatIsNotAPlainFileStopsTheStart) {
  struct Case {
    const char* name;
    // Returns void because a failing ASSERT macro leaves its function with a plain return.
    std::function<void(const std::filesystem::path&)> make;
    std::string want;
  };
  const Case cases[] = {
      {"named pipe", [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "加载配置文件失败: read ./config/config.yaml: is a named pipe, not a regular file"},
      {"link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "加载配置文件失败: read ./config/config.yaml: is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only the folder is created; config.yaml itself must not exist yet, or mkfifo and
    // create_symlink would fail.
    std::filesystem::create_directories(dir.path() / "config");
    c.make(dir.path() / "config" / "config.yaml");
    Process p(programPath(), {}, dir.path());
    // No signal is sent: the program has to give up by itself, and one that hangs in the read
    // misses the ten seconds.
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
    EXPECT_NE(p.stderrText().find(c.want), std::string::npos) << p.stderrText();
  }
}

// A ca_file that is a pipe nobody writes to used to hold the start in its open, before the port
// was bound; now it adds no certificate, like a file that cannot be read, and the service starts.
TEST(Startup, CaFileThatIsAPipeDoesNotHoldUpTheStart) {
  // The pipe gets a folder of its own, declared before the service so that it is still there when
  // the service stops.
  TempDir outside;
  const std::filesystem::path fifo = outside.path() / "ca.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  RunningService svc("marketplace:\n  ca_file: \"" + fifo.string() + "\"\n");
  // An answered request shows that the start got as far as serving the port, with the pipe still
  // lacking a writer.
  EXPECT_EQ(svc.get("/api/token/list").status, 200) << svc.process().stderrText();
  svc.process().signal(SIGTERM);
  EXPECT_EQ(svc.process().wait(std::chrono::seconds(10)), 0);
}

TEST(Startup, NotANumberAmountLeavesTheConfigLineEmpty) {
  // YAML can write not-a-number as .nan but JSON has no such value, so nothing follows the
  // "config: " label.
  RunningService svc("min_price: .nan\n");
  ASSERT_TRUE(svc.process().waitForStdout("config:", std::chrono::seconds(10)));
  EXPECT_EQ(svc.process().stdoutText(), "config: \n");
}

TEST(Routes, OptionsAnsweredByTheWrapperUnknownPathsGet404) {
  RunningService svc;
  for (const char* path : kRoutes) {
    auto r = httpRequest(svc.port(), "OPTIONS", path);
    ASSERT_TRUE(r.ok) << path;
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With");
  }
  // Even OPTIONS gets a plain 404 without CORS headers here, which shows that the wrapper belongs
  // to the known routes and does not stand in front of the whole server.
  for (const char* method : {"GET", "OPTIONS", "POST"}) {
    auto r = httpRequest(svc.port(), method, "/api/unknown");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"));
  }
  // Lower-case "options" is not the wrapper's: it reaches the handler, with the headers set.
  auto lower = httpRequest(svc.port(), "options", "/api/goods/query");
  // Method names are case-sensitive in HTTP. The 405 comes from the handler, yet the CORS header
  // is present, so the wrapper sets its headers before passing a request on.
  EXPECT_EQ(lower.status, 405);
  EXPECT_EQ(lower.body, "Method not allowed\n");
  EXPECT_EQ(lower.header("Access-Control-Allow-Origin"), "*");
}

TEST(Startup, ConfigFailureExitsOneWithTheReadersError) {
  TempDir dir;
  // The repeated key stands on the second line, which is the line the error must name.
  dir.write("config/config.yaml", "port: 1\nport: 2\n");
  Process p(programPath(), {}, dir.path());
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
  std::string err = p.stderrText();
  EXPECT_NE(err.find("加载配置文件失败: "), std::string::npos) << err;
  EXPECT_NE(err.find("line 2"), std::string::npos) << err;
  // No data folder means the start stopped before it touched the database.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));

  // With no config file at all the error gives a relative path, so the file is looked up from the
  // working directory handed to Process.
  TempDir empty;
  Process missing(programPath(), {}, empty.path());
  EXPECT_EQ(missing.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(missing.stderrText().find("加载配置文件失败: open ./config/config.yaml"), std::string::npos)
      << missing.stderrText();
}

TEST(Startup, TakenPortExitsOne) {
  // Holds its port for the whole test, so the second program is certain to find it taken.
  RunningService first;
  TempDir dir;
  dir.write("config/config.yaml", "port: \"" + std::to_string(first.port()) + "\"\ntimer_interval: 60\n");
  Process second(programPath(), {}, dir.path());
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(second.stderrText().find("启动服务器失败: listen tcp :" + std::to_string(first.port())), std::string::npos)
      << second.stderrText();
  // The failed start must leave the running service undisturbed.
  EXPECT_TRUE(first.process().running());
}

TEST(Startup, DatabaseFolderThatIsAFileExitsOne) {
  TempDir dir;
  dir.write("config/config.yaml", "port: \"0\"\ntimer_interval: 60\n");
  // A plain file stands where the database folder belongs. The config is valid and the port is
  // free to choose, so the database is the step that fails.
  dir.write("data", "plain file");
  Process p(programPath(), {}, dir.path());
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(p.stderrText().find("初始化数据库失败: 创建表失败: unable to open database file"), std::string::npos)
      << p.stderrText();
}

TEST(Startup, NonPositiveTimerIntervalIsRefusedByName) {
  TempDir dir;
  // timer_interval is left out altogether, and the start must refuse that with an error naming the
  // setting; this is why other hand-written configs in these tests give a value.
  dir.write("config/config.yaml", "port: \"0\"\n");
  Process p(programPath(), {}, dir.path());
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(p.stderrText().find("timer_interval"), std::string::npos) << p.stderrText();
}

}  // namespace
}  // namespace pricing::testing
