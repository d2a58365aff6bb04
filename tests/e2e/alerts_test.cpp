/*
 * Runs the service with its alert webhooks pointed at a local sink that plays four robots, and
 * checks which messages arrive, how often and in what shape. The webhook section of each
 * configuration is generated from the sink's own URLs, and a fake marketplace supplies the
 * listings or the failures. Messages reach the sink on the service's own schedule, so the tests
 * first wait for an expected count and then wait longer to show that it does not grow. The sink's
 * record is shared by a whole test, so the helpers pick messages by their wording before counting
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/alert_sink.hpp"
#include "support/marketplace.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"  // eventually

namespace pricing::testing {
namespace {

const char* kToken = "tok1-secret-0123456789";
const std::string kListings = std::string(R"({
  "tokens": [")") + kToken + R"("],
  "books": {
    "111": {"listings": [
      {"title": "红楼梦", "isbn": "111", "price": 25.8, "postage": {"shippingList": [{"shippingFee": 6}]}}]}
  }
})";

const char* kRobots[] = {"wecom", "dingtalk", "feishu", "json"};

// Writes one list entry for each kind in kRobots. Only dingtalk and feishu get a secret, and an
// empty secret leaves the key out altogether. The text starts a top-level key, so whatever is put
// before it must end with a newline.
std::string alertYaml(const AlertSink& sink, const std::string& secret) {
  std::string yaml = "alert_webhook:\n";
  for (const char* kind : kRobots) {
    yaml += std::string("  - url: \"") + sink.url(kind) + "\"\n    kind: " + kind + "\n";
    if (!secret.empty() && (std::string(kind) == "dingtalk" || std::string(kind) == "feishu"))
      yaml += "    secret: " + secret + "\n";
  }
  return yaml;
}

// The robots answer in three shapes: errcode 0, code 0 or ok true. A missing number defaults to
// -1, so an answer that has none of these members counts as refused.
bool accepted(const nlohmann::json& line) {
  const auto& a = line["answer"];
  return a.value("errcode", -1) == 0 || a.value("code", -1) == 0 || a.value("ok", false);
}

// The messages each robot got about the seller's refused token: [robot] -> {alerts, resolved}.
std::map<std::string, std::pair<int, int>> aboutTheToken(const AlertSink& sink) {
  std::map<std::string, std::pair<int, int>> out;
  for (const auto& line : sink.received()) {
    const std::string text = line["text"];
    if (text.find("Lorvo 账号 小李 被市场拒绝") == std::string::npos) continue;
    // operator[] starts an unseen robot at {0, 0}, so a first alert gives {1, 0}. A resolved
    // message carries the same account phrase, so only the word 已解决 tells the two apart.
    auto& [alerts, resolved] = out[line["robot"]];
    (text.find("已解决") != std::string::npos ? resolved : alerts) += 1;
  }
  return out;
}

TEST(Alerts, AnExpiredTokenRaisesOneAlertOnEachRobotAndOneResolvedOnceReplaced) {
  AlertSink sink("SECe2e-signing");
  FakeMarketplace market(kListings);
  // The sink and the service hold the same secret here, which lets the signed robots accept. The
  // one-second timer makes the token be tried again several times within the sleep below.
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\n" + market.serviceYaml() + alertYaml(sink, "SECe2e-signing"));
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {}, R"([{"username":"小李","token":"expired"}])").status,
            200);
  ASSERT_EQ(svc.post("/api/goods/query", "isbn=111&out_id=A1&user_id=u7&min_price=1").status, 200);
  auto everyRobot = [&](int alerts, int resolved) {
    auto got = aboutTheToken(sink);
    // The counts must match exactly for all four robots. A robot that has received nothing reads
    // as {0, 0}, and a second alert turns {1, 0} into {2, 0}, which can never match again.
    for (const char* robot : kRobots)
      if (got[robot] != std::pair{alerts, resolved}) return false;
    return true;
  };
  ASSERT_TRUE(eventually([&] { return everyRobot(1, 0); })) << nlohmann::json(sink.received()).dump(1);
  // The token stays refused through several more cycles: no second alert.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(everyRobot(1, 0)) << nlohmann::json(sink.received()).dump(1);

  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {},
                        std::string(R"([{"username":"新","token":")") + kToken + R"("}])")
                .status,
            200);
  // Id 1 is the expired token, the first one added to this service. The working token goes in
  // before it is removed, so the service is not left without any token, a state that raises an
  // alert of its own.
  ASSERT_EQ(httpRequest(svc.port(), "DELETE", "/api/token/delete?id=1", {}, "").status, 200);
  ASSERT_TRUE(eventually([&] { return everyRobot(1, 1); })) << nlohmann::json(sink.received()).dump(1);

  // Every message was shaped and signed as its robot wants, and began with the keyword.
  for (const auto& line : sink.received()) {
    EXPECT_TRUE(accepted(line)) << line;
    EXPECT_EQ(line["text"].get<std::string>().rfind("【商品定价】", 0), 0u) << line;
  }
  for (const auto& line : sink.received()) {
    // The json robot's body holds separate fields, so severity, user name and link can be compared
    // there without searching the message text.
    if (line["robot"] != "json" || line["body"]["kind"] != "token_refused") continue;
    EXPECT_EQ(line["body"]["severity"], "error");
    EXPECT_EQ(line["body"]["figures"]["username"], "小李");
    EXPECT_EQ(line["body"]["link"], "/ui/#/tokens");
  }
  // The list never shows a webhook as failing, and the log never shows a key whole.
  auto attention = nlohmann::json::parse(svc.get("/api/attention").body);
  for (const auto& it : attention["data"]["items"]) EXPECT_NE(it["kind"], "alert_failing") << it;
  // Both output streams are joined, so a key printed to either one fails the checks below.
  const std::string log = svc.process().stderrText() + svc.process().stdoutText();
  EXPECT_EQ(log.find("wecomkey-0001"), std::string::npos);
  EXPECT_EQ(log.find("dingtoken0001"), std::string::npos);
}

// A shop that refuses every price for longer than the quiet period: one alert on each robot when
// it is first seen failing, none for each further price it refuses, and none again when the quiet
// period is over while it is still failing.
TEST(Alerts, AShopDownLongerThanTheQuietPeriodRaisesOneAlertNotOnePerPrice) {
  AlertSink sink;
  FakeMarketplace market(kListings, {"--status", "500"});
  RunningService svc("timer_interval: 1\napi_rate_limit: 0\nalert_quiet_minutes: 1\n" + market.serviceYaml() +
                     alertYaml(sink, ""));
  ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {}, std::string(R"([{"username":"s","token":")") +
                                                                     kToken + R"("}])")
                .status,
            200);
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(svc.post("/api/goods/query", "isbn=111&out_id=A" + std::to_string(i) + "&user_id=u7&min_price=1").status,
              200);
  auto aboutTheShop = [&] {
    std::map<std::string, int> out;
    for (const auto& line : sink.received()) {
      const std::string text = line["text"];
      // Resolved messages are left out, so the count holds only alerts that the shop is failing.
      if (text.find("店铺没有收到") != std::string::npos && text.find("已解决") == std::string::npos)
        out[line["robot"]] += 1;
    }
    return out;
  };
  // Comparing whole maps checks the robots as well as the counts: a robot without an alert has no
  // entry, and one with two alerts has a 2, so either differs from this map.
  const std::map<std::string, int> once{{"dingtalk", 1}, {"feishu", 1}, {"json", 1}, {"wecom", 1}};
  ASSERT_TRUE(eventually([&] { return aboutTheShop() == once; })) << nlohmann::json(sink.received()).dump(1);
  // Every book priced and refused by the shop, then past the quiet minute with the shop still down.
  ASSERT_TRUE(eventually([&] { return market.callbacks().find("A7") != std::string::npos; }))
      << svc.process().stderrText();
  // The quiet period is 1 minute and the first alert has already arrived, so 65 seconds from here
  // is sure to go past the 60.
  std::this_thread::sleep_for(std::chrono::seconds(65));
  EXPECT_EQ(aboutTheShop(), once) << nlohmann::json(sink.received()).dump(1);
  const std::string posted = market.callbacks();
  // The posts to the shop are counted by their newlines. Eight or more shows that every registered
  // book had its chance to raise an alert, so the single alert is not due to a lack of refusals.
  EXPECT_GE(std::count(posted.begin(), posted.end(), '\n'), 8) << posted;
}

TEST(Alerts, TheTestRouteShowsAWrongSecretAsTheRobotsRefusal) {
  AlertSink sink("SECright");
  // The service signs with a different secret from the one the sink holds. The wecom and json
  // entries carry no secret, so only dingtalk and feishu are expected to refuse.
  RunningService svc(alertYaml(sink, "SECwrong"));
  auto r = httpRequest(svc.port(), "POST", "/api/alerts/test", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(r.hasCorsHeader());
  EXPECT_EQ(r.body.find("wecomkey-0001"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("dingtoken0001"), std::string::npos) << r.body;
  const auto results = nlohmann::json::parse(r.body)["data"]["results"];
  // This must stop the test on a wrong size, because the loop below indexes four results. They are
  // expected in the order of the configuration, which is that of kRobots.
  ASSERT_EQ(results.size(), 4u) << r.body;
  struct Want {
    const char* kind;
    const char* result;
    const char* detail;
  };
  const Want wants[] = {{"wecom", "sent", "ok"},
                        {"dingtalk", "refused", "310000 sign not match"},
                        {"feishu", "refused", "19021 sign match fail or timestamp is not within one hour from current time"},
                        {"json", "sent", "ok"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i]["kind"], wants[i].kind);
    EXPECT_EQ(results[i]["result"], wants[i].result) << results[i];
    EXPECT_EQ(results[i]["detail"], wants[i].detail) << results[i];
  }
  const std::string dingtalk = sink.url("dingtalk");
  // A shown webhook keeps everything up to and including the first equals sign, then four
  // characters of the key and an ellipsis, so a key dingtoken0001 appears as ding….
  EXPECT_EQ(results[1]["webhook"], dingtalk.substr(0, dingtalk.find('=') + 1) + "ding…");
  // The test message itself reached every robot once (beside the alert that no token is set).
  std::map<std::string, int> tests;
  // The sink records messages it refuses too, so dingtalk and feishu also count one here.
  for (const auto& line : sink.received())
    if (line["text"].get<std::string>().find("测试消息") != std::string::npos) tests[line["robot"]] += 1;
  EXPECT_EQ(tests, (std::map<std::string, int>{{"dingtalk", 1}, {"feishu", 1}, {"json", 1}, {"wecom", 1}}));

  // Not JSON: refused like every own route's POST, and nothing is sent.
  auto form =
      httpRequest(svc.port(), "POST", "/api/alerts/test", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1");
  EXPECT_EQ(nlohmann::json::parse(form.body)["code"], 400) << form.raw;

  // The robots refused the alert that no token is set: both show on the list, masked.
  auto failing = [&] {
    std::vector<std::string> out;
    const auto attention = nlohmann::json::parse(svc.get("/api/attention").body);
    for (const auto& it : attention["data"]["items"])
      if (it["kind"] == "alert_failing") out.push_back(it["figures"]["webhookKind"].get<std::string>() + " " +
                                                       it["figures"]["detail"].get<std::string>());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return failing().size() == 2; })) << svc.get("/api/attention").body;
  EXPECT_EQ(failing(), (std::vector<std::string>{"dingtalk 310000 sign not match",
                                                 "feishu 19021 sign match fail or timestamp is not within one hour "
                                                 "from current time"}));
  EXPECT_EQ(svc.get("/api/attention").body.find("dingtoken0001"), std::string::npos);
}

TEST(Alerts, WithoutWebhooksThereIsNoTestRoute) {
  RunningService svc;
  auto r = httpRequest(svc.port(), "POST", "/api/alerts/test", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 404) << r.raw;
  // With no webhook configured, the error log must not mention alerts at all.
  EXPECT_EQ(svc.process().stderrText().find("告警"), std::string::npos);
}

}  // namespace
}  // namespace pricing::testing
