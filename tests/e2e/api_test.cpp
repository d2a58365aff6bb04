// The local API over HTTP against the real program: exact reply bytes and headers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {



// GoogleTest builds a new fixture for each test, so each starts its own service, and the ids
// expected below start at 1. The amounts given here are the file's settings, which the price tests
// see until something is saved.
class Api : public ::testing::Test {
 protected:
  RunningService svc{"new_price: 1.5\nplaceholder_down_price: 2\nmin_shipping_fee: 3\nmin_price: 10\nquery_index: 1\n"};
  std::string db() const { return svc.dbPath(); }
};

TEST_F(Api, RegistrationRepliesAndStoredRow) {
  // The values cover the conversions on the way to the row: %2B3 decodes to +3 and is stored as 3,
  // abc does not convert and becomes 0.0, and an empty quality stays an empty string. The price is
  // still NULL because nothing has priced the book yet.
  auto r = svc.post("/api/goods/query",
                    "isbn=9787&book_name=%E4%B9%A6+%3Cx%3E&author=A&publishing=P&out_id=o1&quality=&query_index=%2B3"
                    "&user_id=u1&placeholder_down_price=1.5&min_shipping_fee=abc&min_price=12.5");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.body, "{\"code\":200,\"message\":\"success\",\"id\":1}\n");
  EXPECT_EQ(firstRow(db(), "SELECT isbn, book_name, quality, query_index, user_id, placeholder_down_price, "
                          "min_shipping_fee, min_price, price, fail_count FROM goods_pricing WHERE id = 1"),
            "9787|书 <x>||3|u1|1.5|0.0|12.5|NULL|0");
  // 00 is stored and gets an id while 0 below is not, so the exception is for the exact text 0 and
  // not for a number equal to zero.
  auto second = svc.post("/api/goods/query", "isbn=00");
  EXPECT_EQ(second.body, "{\"code\":200,\"message\":\"success\",\"id\":2}\n");

  // The reply still reports success but has no id, and the row count stays at 2. Callers must not
  // rely on an id being there.
  auto zero = svc.post("/api/goods/query", "isbn=0&book_name=x");
  EXPECT_EQ(zero.body, "{\"code\":200,\"message\":\"success\"}\n");
  EXPECT_EQ(firstNumber(db(), "SELECT COUNT(*) FROM goods_pricing"), 2);

  // The request that stored nothing is logged all the same, both as the raw body and as parsed
  // fields.
  std::string log = svc.process().stderrText();
  EXPECT_NE(log.find("收到原始请求 Body: [isbn=0&book_name=x]\n"), std::string::npos);
  EXPECT_NE(log.find("Content-Type: [application/x-www-form-urlencoded]\n"), std::string::npos);
  EXPECT_NE(log.find("解析结果 - isbn: [0], book_name: [x], author: [], publishing: [], out_id: [], quality: [], "
                     "query_index: [], user_id: [], placeholder_down_price: [], min_shipping_fee: [], min_price: [] \n"),
            std::string::npos);
}

TEST_F(Api, RegistrationMethodRuleAndSources) {
  // Lower-case post is refused along with the others, because method names are case-sensitive in
  // HTTP.
  for (const char* method : {"GET", "PUT", "DELETE", "post"}) {
    auto r = httpRequest(svc.port(), method, "/api/goods/query?isbn=1");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "Method not allowed\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // None of the refused requests left a body line, so the method is checked before anything is
  // logged.
  EXPECT_EQ(svc.process().stderrText().find("收到原始请求"), std::string::npos);

  // Query string only; body wins over the query for URL-encoded bodies.
  svc.post("/api/goods/query?isbn=q1&out_id=fromquery", "");
  svc.post("/api/goods/query?isbn=q2&out_id=fromquery", "out_id=frombody");
  // The query wins over a multipart body.
  std::string mp = "--XYZ\r\nContent-Disposition: form-data; name=\"out_id\"\r\n\r\nfrompart\r\n"
                   "--XYZ\r\nContent-Disposition: form-data; name=\"book_name\"\r\n\r\npart title\r\n"
                   "--XYZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nfile\r\n--XYZ--\r\n";
  httpRequest(svc.port(), "POST", "/api/goods/query?isbn=q3&out_id=fromquery",
              {{"Content-Type", "multipart/form-data; boundary=XYZ"}}, mp);
  // JSON bodies carry no form fields.
  auto json = httpRequest(svc.port(), "POST", "/api/goods/query", {{"Content-Type", "application/json"}},
                          "{\"isbn\":\"j\"}");
  // The request is still accepted and stores a row with id 4 whose fields are all blank.
  EXPECT_EQ(json.body, "{\"code\":200,\"message\":\"success\",\"id\":4}\n");
  // The last entry is a bare pair of colons. In SQLite, joining with NULL gives NULL and
  // group_concat skips it, so this also proves that the blank fields are stored as empty strings.
  EXPECT_EQ(firstRow(db(), "SELECT group_concat(isbn || ':' || out_id || ':' || book_name, ',') FROM goods_pricing"),
            "q1:fromquery:,q2:frombody:,q3:fromquery:part title,::");
}

// A registration's body can neither forge a log entry nor reach the terminal that shows the log,
// and a huge one logs a bounded amount; the stored row keeps the value as it came.
TEST_F(Api, RegistrationCannotForgeOrFloodTheLog) {
  // The body carries one line break encoded as %0A and others as raw bytes. The encoded one is
  // harmless in the raw body line but becomes a real line break once decoded, so both log lines
  // have to escape what they print.
  auto r = svc.post("/api/goods/query",
                    "isbn=9787&book_name=%0A2026/12/17 10:00:01 FORGED&author=\x1b]0%3Btitle\x07\x1b[2J"
                    "&publishing=\n2026/12/17 10:00:02 FORGED\r\n");
  EXPECT_EQ(r.body, "{\"code\":200,\"message\":\"success\",\"id\":1}\n");
  EXPECT_EQ(firstRow(db(), "SELECT book_name FROM goods_pricing WHERE id = 1"), "\n2026/12/17 10:00:01 FORGED");

  std::string log = svc.process().stderrText();
  // In these raw string literals \x1b and \n are the visible characters of the escape and not the
  // control bytes. The %0A stays as it was sent, because this line shows the body before decoding.
  EXPECT_NE(log.find(R"(收到原始请求 Body: [isbn=9787&book_name=%0A2026/12/17 10:00:01 FORGED&)"
                     R"(author=\x1b]0%3Btitle\x07\x1b[2J&publishing=\n2026/12/17 10:00:02 FORGED\r\n])"
                     "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"(book_name: [\n2026/12/17 10:00:01 FORGED], author: [\x1b]0;title\x07\x1b[2J], )"
                     R"(publishing: [\n2026/12/17 10:00:02 FORGED\r\n], )"),
            std::string::npos)
      << log;
  // Both forged entries begin with this date, so finding it right after a real line break would
  // mean that one of them had become a log line of its own.
  EXPECT_EQ(log.find("\n2026/12/17 10:00:0"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);

  // Each value logs at most 64 KiB, not the whole mebibyte twice.
  std::string body = "isbn=9787&out_id=" + std::string(1 << 20, 'o');
  EXPECT_EQ(svc.post("/api/goods/query", body).body, "{\"code\":200,\"message\":\"success\",\"id\":2}\n");
  std::string after = svc.process().stderrText();
  // The large value is logged twice, in the raw body and as out_id. Two capped copies of 65536
  // bytes plus 1024 for everything else allow 132096 bytes of growth.
  EXPECT_LT(after.size() - log.size(), 2 * 64 * 1024 + 1024);
  // A shortened value ends with its full length in bytes: 1048593 for the body, which is the 17
  // characters before the value plus 1048576, and 1048576 for out_id.
  EXPECT_NE(after.find("…(共 " + std::to_string(body.size()) + " 字节)]\n"), std::string::npos);
  EXPECT_NE(after.find("…(共 " + std::to_string(1 << 20) + " 字节)], quality: []"), std::string::npos);
  EXPECT_EQ(firstNumber(db(), "SELECT length(out_id) FROM goods_pricing WHERE id = 2"), 1 << 20);
}

TEST_F(Api, TokenRoutes) {
  EXPECT_EQ(svc.get("/api/token/list").body, "{\"code\":200,\"message\":\"success\",\"data\":null}\n");
  // Member names match in any case, as the second entry shows, and text after the closing bracket
  // is ignored.
  auto add = httpRequest(svc.port(), "POST", "/api/token/add", {},
                         "[{\"username\":\"a\",\"token\":\"t<1>\"},{\"Username\":\"b\",\"TOKEN\":\"t2\"}] trailing");
  EXPECT_EQ(add.body, "{\"code\":200,\"message\":\"success\"}\n");
  // Entries are judged one by one: d is stored although its neighbours fail. A null entry counts
  // as one with a blank name and token, and the failed entries come back in the order they were
  // sent.
  auto partial = httpRequest(svc.port(), "POST", "/api/token/add", {},
                             "[{\"username\":\"c\",\"token\":\"\"},null,{\"username\":\"d\",\"token\":\"t4\"}]");
  EXPECT_EQ(partial.body,
            "{\"code\":207,\"message\":\"partial success\",\"data\":{\"failed\":[{\"username\":\"c\",\"token\":\"\"},"
            "{\"username\":\"\",\"token\":\"\"}]}}\n");
  for (const char* bad : {"", "{}", "[{\"username\":1}]", "[1]", "nope"}) {
    auto r = httpRequest(svc.port(), "POST", "/api/token/add", {}, bad);
    EXPECT_EQ(r.body, "{\"code\":400,\"message\":\"invalid request body\"}\n") << bad;
  }
  // null is decoded as an empty list, so it gets the empty array message and not the one for an
  // invalid body.
  for (const char* empty : {"[]", "null"}) {
    EXPECT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {}, empty).body,
              "{\"code\":400,\"message\":\"empty array\"}\n");
  }
  EXPECT_EQ(svc.get("/api/token/list").body,
            "{\"code\":200,\"message\":\"success\",\"data\":[{\"ID\":1,\"Username\":\"a\",\"Token\":\"t\\u003c1\\u003e\","
            "\"IsEnable\":true},{\"ID\":2,\"Username\":\"b\",\"Token\":\"t2\",\"IsEnable\":true},{\"ID\":3,"
            "\"Username\":\"d\",\"Token\":\"t4\",\"IsEnable\":true}]}\n");

  // Update: body only; is_enable false only for "0" and "false".
  EXPECT_EQ(svc.post("/api/token/update", "id=2&is_enable=false").body, "{\"code\":200,\"message\":\"success\"}\n");
  // False with a capital letter does not switch the token off, so id 3 is still in the enabled
  // list below, now with its new name and token.
  EXPECT_EQ(svc.post("/api/token/update", "id=3&username=dd&token=tt&is_enable=False").body,
            "{\"code\":200,\"message\":\"success\"}\n");
  EXPECT_EQ(svc.get("/api/token/enabled").body,
            "{\"code\":200,\"message\":\"success\",\"data\":[{\"ID\":1,\"Username\":\"a\",\"Token\":\"t\\u003c1\\u003e\","
            "\"IsEnable\":true},{\"ID\":3,\"Username\":\"dd\",\"Token\":\"tt\",\"IsEnable\":true}]}\n");
  auto queryOnly = httpRequest(svc.port(), "POST", "/api/token/update?id=1");
  EXPECT_EQ(queryOnly.status, 400);
  EXPECT_EQ(queryOnly.body, "invalid id\n");
  EXPECT_EQ(svc.post("/api/token/update", "id=99").body, "{\"code\":500,\"message\":\"记录不存在\"}\n");

  // Delete: body first, else the query; a DELETE's URL-encoded body is not read.
  auto del = postForm(svc.port(), "/api/token/delete", "id=2", "DELETE");
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.body, "invalid id\n");
  // The body's id 2 is the one deleted and not the query's id 1: the next call no longer finds 2,
  // and the one after it can still delete 1.
  EXPECT_EQ(svc.post("/api/token/delete?id=1", "id=2").body, "{\"code\":200,\"message\":\"success\"}\n");
  EXPECT_EQ(svc.post("/api/token/delete?id=2", "id=2").body, "{\"code\":500,\"message\":\"记录不存在\"}\n");
  EXPECT_EQ(httpRequest(svc.port(), "DELETE", "/api/token/delete?id=1").body, "{\"code\":200,\"message\":\"success\"}\n");
  // The whole text has to be a number, so leading digits such as the 12 here are not enough.
  EXPECT_EQ(svc.post("/api/token/delete", "id=12a").body, "invalid id\n");

  std::string log = svc.process().stderrText();
  // The three kinds of input each leave their own line: a decoded list with its length, an empty
  // one as 0 tokens, and an undecodable one as an error.
  EXPECT_NE(log.find("BatchAddTokens - received 2 tokens"), std::string::npos);
  EXPECT_NE(log.find("BatchAddTokens - received 0 tokens"), std::string::npos);
  EXPECT_NE(log.find("BatchAddTokens - decode error: "), std::string::npos);
  EXPECT_EQ(log.find("t<1>"), std::string::npos);  // no line shows a token
}

TEST_F(Api, PriceSettings) {
  const std::string fileData =
      "\"TimerInterval\":3600,\"APIRateLimit\":0,\"CallbackURL\":\"\",";
  // The port is known only once the service runs, so it is put into the expected text here.
  std::string port = "\"Port\":\"" + std::to_string(svc.port()) + "\",";
  // Nothing has been saved yet, so the five amounts are those the fixture wrote to the file.
  EXPECT_EQ(svc.get("/api/config/price/get").body,
            "{\"code\":200,\"data\":{" + port + fileData +
                "\"NewPrice\":1.5,\"PlaceholderDownPrice\":2,\"MinShippingFee\":3,\"MinPrice\":10,\"QueryIndex\":1},"
                "\"message\":\"success\"}\n");
  // The first save does not take over the file's amounts: the ones not given are saved as 0, as
  // the log line below shows, and from then on the saved row hides the file.
  EXPECT_EQ(svc.post("/api/config/price/set", "new_price=12").body, "{\"code\":200,\"message\":\"success\"}\n");
  EXPECT_NE(svc.process().stderrText().find("[SetConfigPrice] 配置保存成功: new_price=12.00, placeholder_down_price=0.00, "
                                            "min_shipping_fee=0.00, min_price=0.00, query_index=0\n"),
            std::string::npos);
  // Later sets change only the fields they name, so NewPrice stays 12 below. The query index must
  // be a whole number, so 2.5 is saved as 0.
  svc.post("/api/config/price/set", "min_price=8.5&query_index=2.5");
  // Fields only in the query string change nothing.
  svc.post("/api/config/price/set?new_price=99", "");
  EXPECT_EQ(svc.get("/api/config/price/get").body,
            "{\"code\":200,\"data\":{" + port + fileData +
                "\"NewPrice\":12,\"PlaceholderDownPrice\":0,\"MinShippingFee\":0,\"MinPrice\":8.5,\"QueryIndex\":0},"
                "\"message\":\"success\"}\n");
  // A field that is present but empty counts as given and is saved as 0, unlike a field that is
  // left out.
  svc.post("/api/config/price/set", "min_price=");
  EXPECT_NE(svc.get("/api/config/price/get").body.find("\"MinPrice\":0,"), std::string::npos);
  // A price beyond 2^53 is saved and read back as the same double, and shown with its shortest digits.
  svc.post("/api/config/price/set", "new_price=123456789012345678901");
  EXPECT_NE(svc.get("/api/config/price/get").body.find("\"NewPrice\":123456789012345680000,"), std::string::npos);

  // Without the file the get fails even though amounts are saved, because the reply also needs
  // settings that come from the file. The set at the end still works, as it needs only the
  // database.
  std::filesystem::remove(svc.dir().path() / "config" / "config.yaml");
  auto missing = svc.get("/api/config/price/get");
  EXPECT_EQ(missing.header("Content-Type"), "application/json");
  EXPECT_EQ(missing.body,
            "{\"code\":500,\"message\":\"读取配置失败: open ./config/config.yaml: no such file or directory\"}");
  EXPECT_EQ(svc.post("/api/config/price/set", "new_price=1").body, "{\"code\":200,\"message\":\"success\"}\n");
}

// An amount no price could be made of, and that JSON could not show, is never kept: given to the
// set it is saved as 0 like text that does not convert; found in the row or in the file it reads as
// 0, so the get always answers and the settings can always be seen and fixed.
TEST_F(Api, NonFiniteAmountsAreZero) {
  // fields and members run in parallel: the same index gives the form field, which is also the
  // column name, and the member shown in the reply.
  const char* const fields[] = {"new_price", "placeholder_down_price", "min_shipping_fee", "min_price"};
  const char* const members[] = {"NewPrice", "PlaceholderDownPrice", "MinShippingFee", "MinPrice"};
  const char* const texts[] = {"1e309", "-1e309", "1e999", "inf", "nan", "Infinity"};
  for (size_t f = 0; f < std::size(fields); ++f) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(fields[f]) + "=" + text);
      // Saving 7 first makes sure that the 0 seen afterwards comes from the text under test and is
      // not left over from the round before.
      ASSERT_EQ(svc.post("/api/config/price/set", std::string(fields[f]) + "=7").body,
                "{\"code\":200,\"message\":\"success\"}\n");
      EXPECT_EQ(svc.post("/api/config/price/set", std::string(fields[f]) + "=" + text).body,
                "{\"code\":200,\"message\":\"success\"}\n");
      auto got = svc.get("/api/config/price/get").body;
      EXPECT_NE(got.find(std::string("\"") + members[f] + "\":0,"), std::string::npos) << got;
      EXPECT_EQ(firstRow(db(), std::string("SELECT ") + fields[f] + " FROM lorvo_config"), "0.0");
    }
  }
  EXPECT_NE(svc.process().stderrText().find("[SetConfigPrice] 配置保存成功: new_price=0.00, "), std::string::npos);

  // Written into the row by another program, or by an older version that kept 1e309 as infinity.
  auto outside = [&](const std::string& sql) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
  };
  // SQLite reads 9e999 as infinity, and 'nan' goes in as text. The last two values are ordinary
  // and must come back unchanged, which shows that the bad amounts are replaced one by one.
  outside("UPDATE lorvo_config SET new_price = 9e999, placeholder_down_price = -9e999, min_shipping_fee = 'nan', "
          "min_price = 4.5, query_index = 2");
  const std::string port = "\"Port\":\"" + std::to_string(svc.port()) + "\",";
  const std::string fileData = "\"TimerInterval\":3600,\"APIRateLimit\":0,\"CallbackURL\":\"\",";
  EXPECT_EQ(svc.get("/api/config/price/get").body,
            "{\"code\":200,\"data\":{" + port + fileData +
                "\"NewPrice\":0,\"PlaceholderDownPrice\":0,\"MinShippingFee\":0,\"MinPrice\":4.5,\"QueryIndex\":2},"
                "\"message\":\"success\"}\n");
  // A set of one amount writes the others back as they were read.
  svc.post("/api/config/price/set", "min_price=5");
  EXPECT_EQ(firstRow(db(), "SELECT new_price, placeholder_down_price, min_shipping_fee, min_price FROM lorvo_config"),
            "0.0|0.0|0.0|5.0");

  // The file's own amounts, shown while nothing is saved.
  outside("DELETE FROM lorvo_config");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the get below reads it. The service keeps running, so the new amounts show that the
  // file is read again for the request.
  std::ofstream(svc.dir().path() / "config" / "config.yaml")
      << "port: \"" << svc.port() << "\"\ntimer_interval: 3600\n"
      << "new_price: .inf\nplaceholder_down_price: -.inf\nmin_shipping_fee: .nan\nmin_price: 10\nquery_index: 1\n";
  EXPECT_EQ(svc.get("/api/config/price/get").body,
            "{\"code\":200,\"data\":{" + port + fileData +
                "\"NewPrice\":0,\"PlaceholderDownPrice\":0,\"MinShippingFee\":0,\"MinPrice\":10,\"QueryIndex\":1},"
                "\"message\":\"success\"}\n");
}

// Each set gives all five fields the same number, so a reply that mixes two sets shows two
// different numbers.
TEST_F(Api, ConcurrentGetAndSetNeverShowHalfASet) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, answers{0};
  std::thread setter([&] {
    for (int i = 1; i <= 60; ++i) {
      std::string v = std::to_string(i);
      svc.post("/api/config/price/set",
               "new_price=" + v + "&placeholder_down_price=" + v + "&min_shipping_fee=" + v + "&min_price=" + v +
                   "&query_index=" + v);
    }
    // Set only after the last save has been answered, so the getter keeps reading for as long as
    // sets are being made.
    stop = true;
  });
  std::thread getter([&] {
    while (!stop) {
      ++answers;
      auto body = svc.get("/api/config/price/get").body;
      auto field = [&](const std::string& name) {
        auto p = body.find("\"" + name + "\":");
        // Skips the name, its two quotes and the colon, which is 8 + 3 = 11 characters for
        // NewPrice, and takes everything up to the next comma or closing brace.
        return body.substr(p + name.size() + 3, body.find_first_of(",}", p) - p - name.size() - 3);
      };
      std::string v = field("NewPrice");
      // The sets use whole numbers only, so 1.5 can come from nowhere but the file.
      if (v == "1.5") continue;  // the file's values, before the first set
      if (field("PlaceholderDownPrice") != v || field("MinShippingFee") != v || field("MinPrice") != v ||
          field("QueryIndex") != v)
        ++torn;
    }
  });
  setter.join();
  getter.join();
  EXPECT_EQ(torn, 0);
  // With no reads at all the count of torn replies would be 0 as well, so the getter must have
  // run.
  EXPECT_GT(answers, 0);
}

TEST(ApiLoad, SixtyFourClientsRegisterTwoHundredBooksEach) {
  RunningService svc;
  constexpr int kClients = 64, kEach = 200;
  // The outer vector has its full size before any thread starts and each client appends only to
  // its own list, so no lock is needed. The client number is captured by value because the loop
  // goes on changing it.
  std::vector<std::vector<std::string>> bodies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i)
        bodies[c].push_back(svc.post("/api/goods/query", "isbn=" + std::to_string(c * 1000 + i + 1)).body);
    });
  }
  for (auto& t : clients) t.join();
  std::set<std::string> ids;
  int bad = 0;
  for (const auto& list : bodies) {
    for (const auto& b : list) {
      if (b.rfind("{\"code\":200,\"message\":\"success\",\"id\":", 0) != 0) {
        // Only the first four bad replies are printed, while all of them are counted.
        if (++bad < 5) ADD_FAILURE() << b;
        continue;
      }
      ids.insert(b);
    }
  }
  EXPECT_EQ(bad, 0);
  // Good replies differ only in their id, so 12800 distinct texts mean that no two registrations
  // were given the same id.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kClients * kEach));
  EXPECT_EQ(firstNumber(svc.dbPath(), "SELECT COUNT(*) FROM goods_pricing"), kClients * kEach);
}

}  // namespace
}  // namespace pricing::testing
