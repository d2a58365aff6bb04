/*
 * Checks an alert's parts from the hash up to the finished post. SHA-256, HMAC and base64 are
 * compared with fixed values, and the dingtalk and feishu signatures built on them are checked
 * alone before two of them appear again in the expected posts. The rest covers how a robot's
 * answer is read as sent, refused or failed, and how webhook addresses are masked. Times are
 * passed in and answers are made in memory, so no clock or network is involved.
 */
#include "service/alert_message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/hmac_sha256.hpp"

namespace pricing::service {
namespace {

std::string hex(const std::array<uint8_t, 32>& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The braces append both digits as characters, high half first: 0xe3 gives 'e' then '3'. Joining
  // them with + would add their codes as integers.
  for (uint8_t b : d) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// Digests from Python's hashlib/hmac: the padding edges (55, 56 and 64 bytes) and a key longer
// than a block, which is hashed first.
TEST(HmacSha256, MatchesKnownDigests) {
  struct Case {
    std::string key, message, want;
    bool hmac;
  };
  // SHA-256 adds a marker byte and an 8-byte length, then pads to blocks of 64. For 56 bytes that
  // makes 65, so the padding spills into a second block; a 64-byte message fills its own block and
  // the padding takes another.
  const Case cases[] = {
      // hashlib.sha256(b'').hexdigest()
      {"", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", false},
      // hashlib.sha256(b'a'*56).hexdigest()
      {"", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a", false},
      // hashlib.sha256(b'a'*64).hexdigest()
      {"", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb", false},
      // hmac.new(b'k'*100, b'msg', hashlib.sha256).hexdigest()
      {std::string(100, 'k'), "msg", "bd56a1782c2830e8abc6ed866a57a1230661e650b84c62f7ee3accc5fa5af491", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(c.hmac ? hmacSha256(c.key, c.message) : sha256(c.message)), c.want) << c.message.size();
  }
}

TEST(HmacSha256, Base64PadsEachRemainder) {
  // Lengths 0 to 3 cover each remainder modulo 3: one byte left over ends in "==", two in "=".
  // "foob" puts a remainder behind a full group.
  const std::pair<std::string, std::string> cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="}};
  for (const auto& [in, want] : cases) EXPECT_EQ(base64(in), want) << in;
}

// Signatures computed with Python, e.g. for dingtalk:
//   base64.b64encode(hmac.new(b'SECtest', b'1700000000001\nSECtest', hashlib.sha256).digest())
// and for feishu (the key is "timestamp\nsecret", the message empty):
//   base64.b64encode(hmac.new(b'1700000000\nSECtest', b'', hashlib.sha256).digest())
TEST(AlertSigning, MatchesTheRobotsRecipes) {
  // One step in the timestamp changes the whole signature, so the time signed must be exactly the
  // time sent, in the robot's own unit: milliseconds for dingtalk, seconds for feishu.
  EXPECT_EQ(dingtalkSign(1700000000000, "SECtest"), "aZLLrriXgn05YbwaGR7knYsLeJADjr9NwLaNNKpxh4g=");
  EXPECT_EQ(dingtalkSign(1700000000001, "SECtest"), "r4CWp/Dz+Ng0sbTjH1vB0Fr+uQ2fn831mssaN6/C05I=");
  EXPECT_EQ(feishuSign(1700000000, "SECtest"), "G7XpBpG8NgG02fJOAhX6FRAObIljmFoxVReo8I62pEk=");
  EXPECT_EQ(feishuSign(1700000001, "SECtest"), "DrFUY07N8IXjFu5+aej04zYDnFPUdCpn0sDoCxeuLJU=");
}

// One figure holds a number, the other leaves the number empty and holds text, so the json body
// has to choose per figure: 7 and "amy".
AttentionItem tokenItem() {
  return {.kind = "token_refused",
          .severity = "error",
          .message = "Lorvo 账号 amy 被市场拒绝，请重新登录",
          .figures = {{"tokenId", 7, ""}, {"username", std::nullopt, "amy"}},
          .since = "2026-12-18 05:00:00.000",
          .action = "#/tokens"};
}

TEST(AlertPostBody, EachRobotGetsItsOwnShape) {
  struct Case {
    const char* name;
    config::AlertWebhook hook;
    bool resolved;
    std::string wantUrl;
    nlohmann::json wantBody;
  };
  const std::string line = "【商品定价】Lorvo 账号 amy 被市场拒绝，请重新登录";
  // nlohmann turns a braced list into an object only if every element is a pair starting with a
  // string. So {{"content", line}} is an object with one member, while {"content", line} would be
  // an array of two strings.
  const Case cases[] = {
      {"wecom", {"https://q.example/cgi-bin/webhook/send?key=K", "wecom", ""}, false,
       "https://q.example/cgi-bin/webhook/send?key=K", {{"msgtype", "text"}, {"text", {{"content", line}}}}},
      {"dingtalk unsigned", {"https://d.example/robot/send?access_token=T", "dingtalk", ""}, false,
       "https://d.example/robot/send?access_token=T", {{"msgtype", "text"}, {"text", {{"content", line}}}}},
      // The signature's "+", "/" and "=" are escaped in the address.
      {"dingtalk signed", {"https://d.example/robot/send?access_token=T", "dingtalk", "SECtest"}, false,
       "https://d.example/robot/send?access_token=T&timestamp=1700000000001"
       "&sign=r4CWp%2FDz%2BNg0sbTjH1vB0Fr%2BuQ2fn831mssaN6%2FC05I%3D",
       {{"msgtype", "text"}, {"text", {{"content", line}}}}},
      {"feishu unsigned", {"https://f.example/open-apis/bot/v2/hook/H", "feishu", ""}, true,
       "https://f.example/open-apis/bot/v2/hook/H",
       {{"msg_type", "text"}, {"content", {{"text", "【商品定价】已解决：Lorvo 账号 amy 被市场拒绝，请重新登录"}}}}},
      // Seconds, not milliseconds, and in the body.
      {"feishu signed", {"https://f.example/open-apis/bot/v2/hook/H", "feishu", "SECtest"}, false,
       "https://f.example/open-apis/bot/v2/hook/H",
       {{"timestamp", "1700000000"},
        {"sign", "G7XpBpG8NgG02fJOAhX6FRAObIljmFoxVReo8I62pEk="},
        {"msg_type", "text"},
        {"content", {{"text", line}}}}},
      {"json", {"http://127.0.0.1:1/mine", "json", ""}, true, "http://127.0.0.1:1/mine",
       {{"kind", "token_refused"},
        {"severity", "error"},
        {"text", "【商品定价】已解决：Lorvo 账号 amy 被市场拒绝，请重新登录"},
        {"since", "2026-12-18 05:00:00.000"},
        {"figures", {{"tokenId", 7}, {"username", "amy"}}},
        {"link", "/ui/#/tokens"},
        {"resolved", true}}},
  };
  for (const Case& c : cases) {
    // The same time serves both signed robots: dingtalk sends 1700000000001 whole, feishu cuts it
    // to 1700000000, so its expected signature is the one for that second.
    const AlertPost post = alertPost(c.hook, tokenItem(), c.resolved, 1700000000001);
    EXPECT_EQ(post.url, c.wantUrl) << c.name;
    EXPECT_EQ(nlohmann::json::parse(post.body), c.wantBody) << c.name << ": " << post.body;
  }
}

net::OutboundResult answered(int status, std::string body) {
  net::OutboundResponse r;
  r.status = status;
  r.statusText = std::to_string(status) + (status == 200 ? " OK" : " X");
  r.body = std::move(body);
  return {{}, std::move(r)};
}

TEST(AlertAnswerReading, RefusalsAreNotRetriedFailuresAre) {
  struct Case {
    const char* kind;
    net::OutboundResult result;
    AlertOutcome want;
    std::string detail;
  };
  // For the robots a 200 is not enough: the body's code decides, 0 for sent and another number for
  // refused, read from errcode for wecom and dingtalk and from code for feishu. Statuses 429, 502
  // and 503 are failures worth another try; 400 and 404 are refusals. The json kind goes by status
  // alone, so an empty 204 counts as sent.
  const Case cases[] = {
      {"wecom", answered(200, R"({"errcode":0,"errmsg":"ok"})"), AlertOutcome::Sent, "ok"},
      {"wecom", answered(200, R"({"errcode":93000,"errmsg":"invalid webhook url"})"), AlertOutcome::Refused,
       "93000 invalid webhook url"},
      {"dingtalk", answered(200, R"({"errcode":310000,"errmsg":"sign not match"})"), AlertOutcome::Refused,
       "310000 sign not match"},
      {"feishu", answered(200, R"({"code":0,"msg":"success","data":{}})"), AlertOutcome::Sent, "success"},
      {"feishu", answered(200, R"({"code":19021,"msg":"sign match fail"})"), AlertOutcome::Refused,
       "19021 sign match fail"},
      // A feishu answer read as dingtalk's has no errcode: not the robot we think it is.
      {"dingtalk", answered(200, R"({"code":0,"msg":"success"})"), AlertOutcome::Failed, ""},
      {"wecom", answered(200, "<html>login</html>"), AlertOutcome::Failed, ""},
      {"wecom", answered(502, "bad gateway"), AlertOutcome::Failed, "HTTP 502 X"},
      {"feishu", answered(429, "{}"), AlertOutcome::Failed, "HTTP 429 X"},
      {"wecom", answered(404, "not found"), AlertOutcome::Refused, "HTTP 404 X"},
      {"json", answered(204, ""), AlertOutcome::Sent, "ok"},
      {"json", answered(400, "no"), AlertOutcome::Refused, "HTTP 400 X"},
      {"json", answered(503, "later"), AlertOutcome::Failed, "HTTP 503 X"},
      {"wecom", net::OutboundResult{{"dial tcp: connection refused", "Post \"x\": refused"}, std::nullopt},
       AlertOutcome::Failed, "dial tcp: connection refused; Post \"x\": refused"},
  };
  for (const Case& c : cases) {
    const AlertAnswer got = readAlertAnswer(c.kind, c.result);
    EXPECT_EQ(outcomeName(got.outcome), outcomeName(c.want)) << c.kind << " " << got.detail;
    EXPECT_EQ(got.retry(), c.want == AlertOutcome::Failed);
    // An empty detail leaves the wording unchecked; the outcome and retry() are still compared.
    if (!c.detail.empty()) {
      EXPECT_EQ(got.detail, c.detail) << c.kind;
    }
  }
}

TEST(AlertWebhookMask, KeysAndTokensAreCut) {
  // Query values keep four characters and their names stay readable; even an empty value gets the
  // ellipsis. Without a query the last path segment is cut, where feishu carries its key. A
  // parameter with no "=" may itself be the key, so none of it is shown.
  const std::pair<std::string, std::string> cases[] = {
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a91f6-7xxx",
       "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a…"},
      {"https://oapi.dingtalk.com/robot/send?access_token=abcdef123456&x=",
       "https://oapi.dingtalk.com/robot/send?access_token=abcd…&x=…"},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/2f0e1d-42aa", "https://open.feishu.cn/open-apis/bot/v2/hook/2f0e…"},
      {"http://127.0.0.1:9/x?k", "http://127.0.0.1:9/x?…"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(maskWebhook(url), want) << url;
}

}  // namespace
}  // namespace pricing::service
