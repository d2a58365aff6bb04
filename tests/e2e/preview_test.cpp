// Previews against the simulator: what one request can cost the service, and what many cost the
// pricing cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "net/worker_pool.hpp"
#include "support/marketplace.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {

using namespace std::chrono_literals;

const char* kListings = R"({
  "tokens": ["tok1"],
  "books": {
    "111": {"listings": [{"title": "红楼梦", "isbn": "111", "price": 25.8, "postage": {"shippingList": []}}]},
    "222": {"listings": [{"title": "Preview", "isbn": "222", "price": 9, "postage": {"shippingList": []}}]}
  }
})";

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

std::string previewRequest(const std::string& body) {
  return "POST /api/goods/preview HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

size_t threadsOf(Process& p) {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/task"),
                    std::filesystem::directory_iterator()));
}

// The searches the simulator was asked for one ISBN.
int searchesFor(const FakeMarketplace& market, const std::string& isbn) {
  int n = 0;
  for (const auto& r : nlohmann::json::parse(market.simRequests())) {
    if (r["target"].get<std::string>().find("keyword=" + isbn) != std::string::npos) ++n;
  }
  return n;
}

// "2024-06-01T12:00:00.250Z" as a time point.
std::chrono::system_clock::time_point utcMillis(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
              &tm.tm_sec, &millis);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(millis);
}

// 150 previews from clients that send them and leave at once, while a book waits, at a spacing of
// 2 s and a tick every 2 s: the book is still priced within two ticks, the previews leave no
// search behind (but one that the service may take before it sees its client go) and no thread.
TEST(PreviewFlood, ClientsThatLeaveAtOnceHoldNoPricingOffAndLeaveNoThreadsBehind) {
  constexpr auto kTick = 2s;
  FakeMarketplace market(kListings);
  RunningService svc("timer_interval: 2\napi_rate_limit: 2\n" + market.serviceYaml());
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {}, R"([{"username":"s","token":"tok1"}])").status, 200);
  // A preview whose client stays is answered as before.
  auto answered = httpRequest(svc.port(), "POST", "/api/goods/preview", kJson, R"({"isbn":"222"})");
  ASSERT_NE(answered.body.find(R"("code":200,"message":"success")"), std::string::npos) << answered.body;
  const size_t idleThreads = threadsOf(svc.process());

  const auto registered = std::chrono::system_clock::now();
  ASSERT_EQ(svc.post("/api/goods/query", "isbn=111&out_id=A1&user_id=u&min_price=1").status, 200);
  for (int i = 0; i < 150; ++i) {
    HttpConnection client(svc.port());
    ASSERT_TRUE(client.send(previewRequest(R"({"isbn":"222"})")));
  }

  nlohmann::json record;
  ASSERT_TRUE(eventually(
      [&] {
        auto detail = nlohmann::json::parse(svc.get("/api/goods/detail?id=1").body);
        if (detail["data"]["records"].empty()) return false;
        record = detail["data"]["records"][0];
        return true;
      },
      15s))
      << svc.process().stderrText().substr(0, 4000);
  EXPECT_EQ(record["outcome"], "priced");
  const auto priced = utcMillis(record["startedAt"]) + std::chrono::milliseconds(record["durationMs"].get<int64_t>());
  EXPECT_LE(priced - registered, 2 * kTick + 500ms) << record;

  // The answered one, and at most one of the flood.
  EXPECT_LE(searchesFor(market, "222"), 2);
  EXPECT_TRUE(eventually([&] { return threadsOf(svc.process()) <= idleThreads + net::WorkerPool::kSpareIdle; }, 10s))
      << threadsOf(svc.process()) << " threads, " << idleThreads << " when idle";
}

// A preview with a 60 MB title is refused without being parsed, saying what a preview takes; one
// with a title just over its cap is refused naming it. No search, no record, answers of a few bytes.
TEST(PreviewLimits, HugeAndLongTextsAreRefusedBeforeAnySearch) {
  FakeMarketplace market(kListings);
  RunningService svc("api_rate_limit: 0\n" + market.serviceYaml());
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {}, R"([{"username":"s","token":"tok1"}])").status, 200);
  auto titleOf = [](size_t characters) {
    std::string title;
    title.reserve(characters * 3);
    for (size_t i = 0; i < characters; ++i) title += "红";
    return title;
  };
  struct Case {
    size_t characters;
    const char* message;
  };
  const Case cases[] = {
      {20'000'000,
       "body: larger than 65536 bytes, more than any preview needs (texts at most: isbn 512, bookName 1024, "
       "author 512, publishing 512, quality 512 bytes)"},
      {342, "bookName: longer than 1024 bytes (UTF-8), 1026 given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.characters);
    auto refused = httpRequest(svc.port(), "POST", "/api/goods/preview", kJson,
                               R"({"isbn":"222","bookName":")" + titleOf(c.characters) + R"("})");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, "{\"code\":400,\"message\":\"" + std::string(c.message) + "\"}\n");
  }
  EXPECT_EQ(searchesFor(market, "222"), 0);
  EXPECT_EQ(firstNumber(svc.dbPath(), "SELECT COUNT(*) FROM pricing_attempt"), 0);
}

}  // namespace
}  // namespace pricing::testing
