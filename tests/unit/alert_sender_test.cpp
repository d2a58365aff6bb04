/*
 * Checks when an alert is raised and what happens to it on the way out. AlertTracker compares each
 * list of items with what it saw before and returns the events to announce; AlertSender fetches
 * the list through one callable, posts through another, tries again after failures and remembers
 * the webhooks that keep failing. The tracker is given its time points and the sender a scripted
 * robot, so quiet periods and outages are played through without waiting or a network.
 */
#include "service/alert_sender.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pricing::service {
namespace {

using std::chrono::minutes;
using std::chrono::steady_clock;

// The tokenId figure is what tells two items of one kind apart: with 1 the identity reads
// "token_refused#1", without it just the kind.
AttentionItem item(std::string kind, std::optional<double> tokenId = std::nullopt) {
  AttentionItem it{.kind = std::move(kind), .severity = "error", .message = "m", .figures = {}, .since = {}, .action = "#/"};
  if (tokenId) it.figures.push_back({"tokenId", *tokenId, ""});
  return it;
}

std::vector<std::string> shown(const std::vector<AlertTracker::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back((e.resolved ? "resolved " : "") + AlertTracker::identity(e.item));
  return out;
}

// Each step is a look at the list some minutes after the start, with a quiet period of 30 minutes.
TEST(AlertTracker, AppearsOnceStaysQuietAndResolves) {
  struct Step {
    int atMinute;
    std::vector<AttentionItem> items;
    std::vector<std::string> want;
  };
  // The quiet period counts from a kind's last announcement. no_token, told at minute 0, is held
  // back at 6 and told at 33. Had the held-back sighting restarted the period, 33 - 6 = 27 would
  // still be too early; likewise token_refused, told at 2, is not delayed by the resolved line at
  // 4, although 33 - 4 = 29.
  const Step steps[] = {
      {0, {item("no_token")}, {"no_token"}},
      {1, {item("no_token")}, {}},                                 // stays: nothing more
      {2, {item("token_refused", 1)}, {"token_refused#1", "resolved no_token"}},
      {3, {item("token_refused", 1), item("token_refused", 2)}, {}},  // same kind within the quiet period
      {4, {item("token_refused", 2)}, {"resolved token_refused#1"}},  // #2 was never announced
      {5, {}, {}},
      {6, {item("no_token")}, {}},                                 // back within its quiet period
      {7, {}, {}},                                                 // not announced: no resolved line
      {33, {item("token_refused", 3), item("no_token")}, {"token_refused#3", "no_token"}},
      {34, {}, {"resolved token_refused#3", "resolved no_token"}},
  };
  AlertTracker tracker(minutes(30));
  const auto start = steady_clock::now();
  for (const Step& s : steps) {
    // Both sides are sorted because the order of events within one look is not part of what is
    // checked.
    auto got = shown(tracker.update(s.items, start + minutes(s.atMinute)));
    std::sort(got.begin(), got.end());
    auto want = s.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "minute " << s.atMinute;
  }
}

// An item held back by its kind's quiet period is told once the period is over, if it stays.
TEST(AlertTracker, AnItemHeldBackByTheQuietPeriodIsToldOnceThePeriodEnds) {
  struct Step {
    int atMinute;
    std::vector<AttentionItem> items;
    std::vector<std::string> want;
  };
  // Token 2 is held back from minute 1 because the kind was told at 0. At 29 it still waits, at
  // exactly 30 it is told, and at 31 it is known and stays quiet. The resolved line at 2 does not
  // move the end of the period.
  const Step steps[] = {
      {0, {item("token_refused", 1)}, {"token_refused#1"}},
      {1, {item("token_refused", 1), item("token_refused", 2)}, {}},
      {2, {item("token_refused", 2)}, {"resolved token_refused#1"}},
      {29, {item("token_refused", 2)}, {}},
      {30, {item("token_refused", 2)}, {"token_refused#2"}},
      {31, {item("token_refused", 2)}, {}},
      {32, {}, {"resolved token_refused#2"}},
  };
  AlertTracker tracker(minutes(30));
  const auto start = steady_clock::now();
  for (const Step& s : steps) {
    auto got = shown(tracker.update(s.items, start + minutes(s.atMinute)));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, s.want) << "minute " << s.atMinute;
  }
}

net::OutboundResult answer(int status, std::string body) {
  net::OutboundResponse r;
  r.status = status;
  r.statusText = std::to_string(status);
  r.body = std::move(body);
  return {{}, std::move(r)};
}

struct FakeRobot {
  std::vector<net::OutboundResult> answers;  // in turn; the last one repeats
  std::vector<net::OutboundRequest> seen;
  net::OutboundResult operator()(const net::OutboundRequest& r) {
    seen.push_back(r);
    // The request is recorded first, so the count is at least 1. With two answers the calls read
    // index 0, 1, 1 and so on. The answers must not be empty, or the subtraction would wrap
    // around.
    return answers[std::min(seen.size(), answers.size()) - 1];
  }
};

config::AlertSettings oneHook(std::string kind, std::string url) {
  return {{{std::move(url), std::move(kind), ""}}, 30};
}

TEST(AlertSender, TriesAgainOnFailureNeverOnRefusalAndListsWhatKeepsFailing) {
  struct Case {
    const char* name;
    std::vector<net::OutboundResult> answers;
    size_t wantPosts;
    bool wantFailing;
  };
  const std::string refused = R"({"errcode":310000,"errmsg":"sign not match"})";
  // The two back-off waits allow two more tries, so a lasting failure costs 1 + 2 = 3 posts, while
  // a refusal ends after the first.
  const Case cases[] = {
      {"sent at once", {answer(200, R"({"errcode":0,"errmsg":"ok"})")}, 1, false},
      {"refused", {answer(200, refused)}, 1, true},
      {"5xx then sent", {answer(502, ""), answer(200, R"({"errcode":0})")}, 2, false},
      {"5xx every time", {answer(503, "")}, 3, true},
      {"no connection", {net::OutboundResult{{"Post \"https://d.example/robot/send?access_token=SECRETTOKEN\": refused"}, {}}},
       3, true},
  };
  for (const Case& c : cases) {
    FakeRobot robot{c.answers, {}};
    // The sender's callback reads this list by reference, so changing it here changes what the
    // next checkOnce() sees.
    std::vector<AttentionItem> items{item("no_token")};
    AlertSender sender(oneHook("dingtalk", "https://d.example/robot/send?access_token=SECRETTOKEN"),
                       [&] { return Result<std::vector<AttentionItem>>(items); },
                       [&](const net::OutboundRequest& r) { return robot(r); },
                       {.period = minutes(1), .backOff = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)}});
    sender.checkOnce();
    EXPECT_EQ(robot.seen.size(), c.wantPosts) << c.name;
    ASSERT_FALSE(robot.seen.empty());
    EXPECT_EQ(robot.seen[0].method, "POST");
    EXPECT_EQ(nlohmann::json::parse(*robot.seen[0].jsonBody)["text"]["content"], "【商品定价】m") << c.name;
    const auto failing = sender.failing();
    ASSERT_EQ(failing.size(), c.wantFailing ? 1u : 0u) << c.name;
    if (c.wantFailing) {
      EXPECT_EQ(failing[0].webhook, "https://d.example/robot/send?access_token=SECR…");
      // The connection error quotes the full address, so masking the webhook field alone would
      // still leave the token in the detail.
      EXPECT_EQ(failing[0].detail.find("SECRETTOKEN"), std::string::npos) << failing[0].detail;
      // Once the robot takes a message again, the webhook leaves the list.
      robot.answers = {answer(200, R"({"errcode":0})")};
      // Emptying the list resolves no_token, which gives the sender a message to deliver. An
      // unchanged list would raise no new event, and the webhook would have no chance to recover.
      items.clear();
      sender.checkOnce();
      EXPECT_TRUE(sender.failing().empty()) << c.name;
    }
  }
}

TEST(AlertSender, TheTestMessageGoesToEveryWebhookOnce) {
  FakeRobot robot{{answer(200, R"({"code":19021,"msg":"sign match fail"})")}, {}};
  config::AlertSettings settings{{{"https://f.example/open-apis/bot/v2/hook/abcdef", "feishu", "SECx"},
                                  {"https://q.example/cgi-bin/webhook/send?key=k123456", "wecom", ""}},
                                 30};
  AlertSender sender(settings, [] { return Result<std::vector<AttentionItem>>(std::vector<AttentionItem>{}); },
                     [&](const net::OutboundRequest& r) { return robot(r); }, {});
  const auto results = sender.sendTest();
  ASSERT_EQ(results.size(), 2u);
  // One post per webhook, even though the second ends as Failed: the test message is not tried
  // again.
  EXPECT_EQ(robot.seen.size(), 2u);
  EXPECT_EQ(results[0].webhook, "https://f.example/open-apis/bot/v2/hook/abcd…");
  EXPECT_EQ(results[0].answer.outcome, AlertOutcome::Refused);
  EXPECT_EQ(results[0].answer.detail, "19021 sign match fail");
  // A feishu answer to a wecom address is not the robot's answer.
  EXPECT_EQ(results[1].answer.outcome, AlertOutcome::Failed);
  EXPECT_TRUE(nlohmann::json::parse(*robot.seen[0].jsonBody).contains("sign"));
}

}  // namespace
}  // namespace pricing::service
