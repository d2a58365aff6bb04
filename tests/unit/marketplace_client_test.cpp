/*
 * Tests the client that searches the marketplace, logs in, reads a user's profile and posts a
 * price back to a shop. Most tests run it against loopback servers that give fixed answers and
 * record the requests, which are then compared field by field. Others check how failures are
 * classed and worded, and that each request keeps its time limit. Certificates are made once for
 * the suite; serve starts new servers and must run before hosts, because it fills in the address
 * with the port.
 */
#include "service/marketplace_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "net/outbound.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server.hpp"

namespace pricing::service {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::RecordedRequest;
using testing::TestHttpServer;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The marketplace (over TLS, trusted through a throw-away CA) and the shop (plain HTTP) on loopback.
class MarketplaceRequests : public ::testing::Test {
 protected:
  // A failure to make the certificates is only stored here; SetUp then fails each test with that
  // reason.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    auto pki = testing::makeTestPki(dir_->path(), {"localhost"});
    if (!pki) {
      pkiError_ = pki.error();
      return;
    }
    tls_ = testing::TlsFiles{pki->certFile, pki->keyFile};
    caFile_ = pki->caFile;
  }
  static void TearDownTestSuite() {
    dir_.reset();
  }
  void SetUp() override { ASSERT_TRUE(pkiError_.empty()) << pkiError_; }

  // Starts the marketplace and the shop with these answers.
  void serve(TestHttpServer::Handler market, TestHttpServer::Handler shop) {
    // A second call replaces the servers of the first, so a test can go through several answers.
    // The ports are read only after start.
    market_ = std::make_unique<TestHttpServer>(std::move(market), tls_);
    shop_ = std::make_unique<TestHttpServer>(std::move(shop));
    auto m = market_->start();
    auto s = shop_->start();
    ASSERT_TRUE(m && s) << (m ? s.error() : m.error());
    host_ = "localhost:" + std::to_string(market_->port());
  }
  config::MarketplaceEndpoints hosts() const {
    config::MarketplaceEndpoints h;
    // One server plays all four hosts, and the handlers tell the requests apart by path.
    h.searchHost = h.loginHost = h.userHost = h.ssoHost = host_;
    // Nothing connects to this host here. It differs from the others so that its place in the
    // Referer field can be recognised.
    h.itemHost = "item.example:9";
    h.caFile = caFile_;  // the client trusts the test marketplace's certificate
    return h;
  }

  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline std::string pkiError_;
  static inline std::string caFile_;
  static inline testing::TlsFiles tls_;
  std::unique_ptr<TestHttpServer> market_, shop_;
  std::string host_;
};

CannedResponse answer(std::string body, Fields headers = {}, std::string status = "200 OK") {
  CannedResponse r;
  r.status = std::move(status);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

const char* kSearchAnswer =
    R"({"status":1,"data":{"itemResponse":{"total":2,"list":[{"title":"A","price":5},{"title":"B","price":7.5}]}}})";

// The marketplace only answers what looks like its own browser pages, so every byte of the four
// requests is kept as the marketplace has always seen it.
TEST_F(MarketplaceRequests, RequestsGoOutAsTheMarketplaceExpects) {
  // The handler reaches host_ through this and reads it when a request comes in, as serve sets it
  // only after the handler has been made.
  serve(
      [this](const RecordedRequest& r) {
        if (r.path() == "/Pc/Login/account")
          return answer("<script>window.location.href='https://" + host_ + "/Pc/Session/rsync?x'</script>",
                        {{"Set-Cookie", "PHPSESSID=tok-9; path=/"}});
        if (r.path() == "/User/Index/getUserInfo/")
          return answer(R"({"status":true,"data":{"userId":7,"nickname":"N","mobile":"M"}})");
        return answer(kSearchAnswer);
      },
      [](const RecordedRequest&) { return answer("ok"); });
  MarketplaceClient client(hosts());

  ::testing::internal::CaptureStdout();
  // The terms contain characters that a query must encode: "97 8&" has to become 97+8%26, and the
  // "+" in "A+B" has to become %2B so that it is not read as a space.
  auto seen = client.search("tok;1", {.isbn = "97 8&",
                                      .bookName = "红 楼#",
                                      .author = "A+B",
                                      .publishing = "P;Q",
                                      .quality = "九品",
                                      .queryIndex = 2});
  // The search prints its address and answer to standard output, so the capture covers just this
  // one call.
  std::string printed = ::testing::internal::GetCapturedStdout();
  auto token = client.login("al ice&", "p w#");
  auto profile = client.profile("tk=2");
  auto posted = client.sendCallback(shop_->url("127.0.0.1", "/cb?x=1"),
                                    {.productID = "o&1", .userID = "u 2", .salePrice = 1615, .cost = 500});

  // The reported address and the one sent differ. This one keeps the order in which it was built
  // and a plain comma in actionPath; the request line below has the parameters sorted by name and
  // the comma as %2C. In both, the ISBN and the book name are two keyword parameters in that
  // order, and the quality ends in "~".
  const std::string asPrinted =
      "https://" + host_ +
      "/pc-gw/search-web/client/pc/product/keyword/list?dataType=0&page=1&sortType=7&userArea=13003000000"
      "&quaSelect=2&keyword=97+8%26&keyword=%E7%BA%A2+%E6%A5%BC%23&author=A%2BB&press=P%3BQ"
      "&quality=%E4%B9%9D%E5%93%81~&actionPath=sortType,quality";
  EXPECT_EQ(seen.url, asPrinted);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, kSearchAnswer);
  ASSERT_TRUE(seen.listing) << seen.listing.error().message();
  // The answer lists A and B, and a queryIndex of 2 takes the second.
  EXPECT_EQ(seen.listing->BookName, "B");
  EXPECT_EQ(printed, "请求地址： " + asPrinted + "\n响应数据: " + kSearchAnswer + "\n");
  ASSERT_TRUE(token) << token.error().message();
  // The token is the PHPSESSID cookie of the login answer, up to the semicolon: "tok-9; path=/"
  // gives "tok-9".
  EXPECT_EQ(*token, "tok-9");
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->UserID, 7);
  EXPECT_TRUE(posted) << posted.error().message();

  const std::string browserAgent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/91.0.4472.124 "
      "Safari/537.36";
  struct Want {
    std::string line;
    Fields fields;
    std::string body;
  };
  // In the order of the calls above: search, login, profile. The tokens go into the Cookie field
  // unencoded, even with ";" or "=" in them. The login sends no cookie and a shorter agent. Its
  // length of 80 is 72 bytes up to the port, five digits of port and three for the closing %2F.
  const Want market[] = {
      {"GET /pc-gw/search-web/client/pc/product/keyword/list?actionPath=sortType%2Cquality&author=A%2BB&dataType=0"
       "&keyword=97+8%26&keyword=%E7%BA%A2+%E6%A5%BC%23&page=1&press=P%3BQ&quaSelect=2"
       "&quality=%E4%B9%9D%E5%93%81~&sortType=7&userArea=13003000000 HTTP/1.1",
       {{"Host", host_},
        {"User-Agent", browserAgent},
        {"Accept-Encoding", "gzip"},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"Referer", "https://item.example:9/"},
        {"Connection", "close"},
        {"Content-Type", "application/json"},
        {"Cookie", "PHPSESSID=tok;1"}},
       ""},
      {"POST /Pc/Login/account HTTP/1.1",
       {{"Host", host_},
        {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"},
        {"Accept-Encoding", "gzip"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"},
        {"Connection", "close"},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"Content-Length", "80"}},
       "loginName=al+ice%26&loginPass=p+w%23&returnUrl=http%3A%2F%2Flocalhost%3A" +
           std::to_string(market_->port()) + "%2F"},
      {"GET /User/Index/getUserInfo/ HTTP/1.1",
       {{"Host", host_},
        {"User-Agent", browserAgent},
        {"Accept-Encoding", "gzip"},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"Connection", "close"},
        {"Content-Type", "application/json"},
        {"Cookie", "PHPSESSID=tk=2"}},
       ""},
  };
  auto check = [](const RecordedRequest& got, const Want& want) {
    EXPECT_EQ(got.requestLine, want.line);
    // Both sides are lists of pairs, so the order and spelling of the names count as well as the
    // values.
    EXPECT_EQ(got.headers, want.fields) << want.line;
    EXPECT_EQ(got.body, want.body) << want.line;
  };
  auto toMarket = market_->requests();
  // Must stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(toMarket.size(), std::size(market));
  for (size_t i = 0; i < toMarket.size(); ++i) check(toMarket[i], market[i]);
  // The callback carries no browser fields: the shop gets the outbound client's own agent.
  auto toShop = shop_->requests();
  ASSERT_EQ(toShop.size(), 1u);
  // The form fields are sorted by name and the prices go out as the integers given; the encoded
  // body is 53 bytes long.
  check(toShop[0], {"POST /cb?x=1 HTTP/1.1",
                    {{"Host", "127.0.0.1:" + std::to_string(shop_->port())},
                     {"User-Agent", "goods-pricing/1.0"},
                     {"Accept-Encoding", "gzip"},
                     {"Connection", "close"},
                     {"Content-Type", "application/x-www-form-urlencoded"},
                     {"Content-Length", "53"}},
                    "cost=500&product_id=o%261&sale_price=1615&user_id=u+2"});
}

// The statuses by which the marketplace turns a token away count as its refusal; others are an
// HTTP failure.
TEST_F(MarketplaceRequests, StatusesThatTurnTheTokenAwayAreRefusals) {
  // Only the failure kind separates the two groups. The message has the same form for both, for
  // example "HTTP错误: 401 Unauthorized".
  const std::pair<const char*, const char*> cases[] = {
      {"401 Unauthorized", model::search_failure::kRefused},
      {"403 Forbidden", model::search_failure::kRefused},
      {"429 Too Many Requests", model::search_failure::kRefused},
      {"500 Internal Server Error", model::search_failure::kHttpError},
      {"404 Not Found", model::search_failure::kHttpError},
  };
  for (const auto& [status, kind] : cases) {
    SCOPED_TRACE(status);
    std::string line = status;
    serve([line](const RecordedRequest&) { return answer("no", {}, line); },
          [](const RecordedRequest&) { return answer("ok"); });
    // Each round has new servers on new ports, so the client must be made again from hosts.
    MarketplaceClient client(hosts());
    ::testing::internal::CaptureStdout();
    auto seen = client.search("t", {});
    ::testing::internal::GetCapturedStdout();
    // The kind is a C string, so its text is compared and not its address.
    EXPECT_STREQ(seen.failure, kind);
    EXPECT_FALSE(seen.refusal);
    EXPECT_EQ(seen.listing.error().message(), std::string("HTTP错误: ") + status);
  }
}

// Each request names itself in its failure; a search keeps what the marketplace said even when it
// refused, and the shop's answer is a success whatever its status.
TEST_F(MarketplaceRequests, FailuresNameTheirRequest) {
  serve([](const RecordedRequest&) { return answer("busy", {}, "503 Service Unavailable"); },
        [](const RecordedRequest&) { return answer("busy", {}, "503 Service Unavailable"); });
  MarketplaceClient client(hosts());
  ::testing::internal::CaptureStdout();
  auto refused = client.search("t", {});
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "busy");
  ASSERT_FALSE(refused.listing);
  EXPECT_EQ(refused.listing.error().message(), "HTTP错误: 503 Service Unavailable");
  EXPECT_STREQ(refused.failure, model::search_failure::kHttpError);
  // The address is printed before the outcome is known, but the answer's body is not printed for a
  // failed status.
  EXPECT_EQ(printed.find("响应数据"), std::string::npos) << printed;
  EXPECT_EQ(client.login("u", "p").error().message(), "登录失败(HTTP状态码: 503)");
  EXPECT_EQ(client.profile("t").error().message(), "HTTP错误: 503 Service Unavailable");
  EXPECT_TRUE(client.sendCallback(shop_->url("127.0.0.1", "/cb"), {}));

  testing::RefusingPort nobody;
  ASSERT_NE(nobody.port(), 0);
  auto closed = hosts();
  // Moves the three hosts to a port where connections are refused, so these requests fail before
  // any HTTP answer exists.
  closed.searchHost = closed.loginHost = closed.userHost = "127.0.0.1:" + std::to_string(nobody.port());
  MarketplaceClient unreachable(closed);
  ::testing::internal::CaptureStdout();
  auto unanswered = unreachable.search("t", {});
  ::testing::internal::GetCapturedStdout();
  // Zero means that no HTTP status was received, which sets this apart from the 503 above.
  EXPECT_EQ(unanswered.status, 0);
  EXPECT_STREQ(unanswered.failure, model::search_failure::kTransport);
  struct Failure {
    std::string message, prefix, request;
  };
  // Each message must start with the wording of its own request and also contain the method and
  // address. The callback has no wording of its own and starts directly with the bracket. The
  // first three addresses are left open at the end because only their beginning is checked.
  const Failure failures[] = {
      {unanswered.listing.error().message(), "请求失败: [", "Get \"https://" + closed.searchHost + "/pc-gw/"},
      {unreachable.login("u", "p").error().message(), "登录请求失败: [", "Post \"https://" + closed.loginHost + "/"},
      {unreachable.profile("t").error().message(), "查询用户信息请求失败: [",
       "Get \"https://" + closed.userHost + "/"},
      {unreachable.sendCallback("http://" + closed.searchHost + "/cb", {}).error().message(), "[",
       "Post \"http://" + closed.searchHost + "/cb\""},
  };
  for (const Failure& f : failures) {
    EXPECT_TRUE(f.message.starts_with(f.prefix)) << f.message;
    EXPECT_NE(f.message.find(f.request), std::string::npos) << f.message;
  }
}

// The pricing cycle's requests and the login route's each keep to their own limit, also when they
// run at the same time from different threads.
TEST_F(MarketplaceRequests, EachKeepsToItsOwnTimeLimit) {
  testing::SilentListener silent;  // connects, then never says a word
  ASSERT_NE(silent.port(), 0);
  config::MarketplaceEndpoints endpoints;
  endpoints.searchHost = endpoints.loginHost = endpoints.userHost = "127.0.0.1:" + std::to_string(silent.port());
  // The limits lie far apart so that a mix-up shows: a cycle request under the login's limit would
  // take 1500 ms or more and fail the upper bound, and a login under the cycle's limit would end
  // after about 200 ms and fail the lower one.
  constexpr auto kCycle = 200ms, kLogin = 1500ms;
  MarketplaceClient client(endpoints, {.cycle = kCycle, .login = kLogin});

  auto timed = [](auto request) {
    // The async policy starts a thread at once, so all four requests are under way by the time the
    // table is built. Each thread measures its own time, so the order in which the results are
    // collected does not affect them.
    return std::async(std::launch::async, [request] {
      auto began = std::chrono::steady_clock::now();
      bool failed = !request();
      return std::make_pair(failed, std::chrono::steady_clock::now() - began);
    });
  };
  ::testing::internal::CaptureStdout();
  std::pair<const char*, std::future<std::pair<bool, std::chrono::steady_clock::duration>>> runs[] = {
      {"search", timed([&] { return client.search("t", {}).listing.has_value(); })},
      {"callback", timed([&] { return client.sendCallback("http://" + endpoints.searchHost + "/cb", {}).has_value(); })},
      {"login", timed([&] { return client.login("u", "p").has_value(); })},
      {"profile", timed([&] { return client.profile("t").has_value(); })},
  };
  std::vector<std::pair<bool, std::chrono::steady_clock::duration>> outcomes;
  // All results are collected before the first check, so the output capture ends only when no
  // request can print any more.
  for (auto& [name, run] : runs) outcomes.push_back(run.get());
  ::testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(runs[i].first);
    // Depends on the order of the table: search and callback come first and have the cycle's
    // limit, login and profile follow with the login's.
    const bool ofTheCycle = i < 2;
    const auto limit = ofTheCycle ? std::chrono::milliseconds(kCycle) : std::chrono::milliseconds(kLogin);
    EXPECT_TRUE(outcomes[i].first);
    // The lower bound proves that the request ended by its time limit and not by an early error.
    EXPECT_GE(outcomes[i].second, limit);
    // The cycle's requests must end well before the login's limit, the login's by a loaded
    // machine's margin after their own.
    EXPECT_LT(outcomes[i].second, ofTheCycle ? std::chrono::milliseconds(kLogin) : limit + 3s);
  }
}

}  // namespace
}  // namespace pricing::service
