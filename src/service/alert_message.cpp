/*
 * Turns an item needing attention into the HTTP post a chat robot or a JSON receiver expects, and
 * turns the receiver's reply into sent, refused or failed. The hook's kind drives both directions:
 * it picks the body's shape and where a signature goes, then which fields of the answer are read.
 * Nothing here sends the post or reads the clock; the caller passes the time in and hands the
 * result back. A separate helper shortens the secrets in a webhook address so that it can be
 * shown.
 */
#include "service/alert_message.hpp"

#include <nlohmann/json.hpp>

#include "common/quoting.hpp"
#include "net/form.hpp"
#include "net/json_writer.hpp"
#include "service/hmac_sha256.hpp"

namespace pricing::service {
namespace {

// A figure that has a number is written as a JSON number, even when it is 0; its text is used only
// when the number is absent.
void writeFigures(net::JsonWriter& w, const AttentionItem& item) {
  w.beginObject();
  for (const auto& fig : item.figures) {
    w.key(fig.name);
    fig.number ? w.number(*fig.number) : w.string(fig.text);
  }
  w.endObject();
}

// {"msgtype":"text","text":{"content":...}}: wecom and dingtalk take the same shape.
std::string textBody(const std::string& text) {
  net::JsonWriter w;
  w.beginObject().key("msgtype").string("text").key("text").beginObject().key("content").string(text).endObject().endObject();
  return w.take();
}

std::string feishuBody(const std::string& text, const std::string& secret, int64_t nowMillis) {
  net::JsonWriter w;
  w.beginObject();
  if (!secret.empty()) {
    // The timestamp sent and the one signed must be the same whole seconds, or the signature won't
    // match: 1700000000123 ms gives "1700000000" in both.
    const int64_t seconds = nowMillis / 1000;
    w.key("timestamp").string(std::to_string(seconds)).key("sign").string(feishuSign(seconds, secret));
  }
  w.key("msg_type").string("text").key("content").beginObject().key("text").string(text).endObject().endObject();
  return w.take();
}

std::string jsonBody(const AttentionItem& item, const std::string& text, bool resolved) {
  net::JsonWriter w;
  w.beginObject()
      .key("kind").string(item.kind)
      .key("severity").string(item.severity)
      .key("text").string(text)
      .key("since");
  item.since ? w.string(*item.since) : w.null();
  w.key("figures");
  writeFigures(w, item);
  w.key("link").string("/ui/" + item.action).key("resolved").boolean(resolved).endObject();
  return w.take();
}

// Counts bytes, not characters. A secret of four bytes or fewer shows nothing of itself: "abcd"
// gives "…", "abcde" gives "abcd…".
std::string shownFirst(std::string_view secret) {
  constexpr size_t kShown = 4;
  return secret.size() <= kShown ? std::string("…") : std::string(secret.substr(0, kShown)) + "…";
}

}  // namespace

std::string alertText(const AttentionItem& item, bool resolved) {
  std::string text(kAlertPrefix);
  if (resolved) text += "已解决：";
  text += item.message;
  return text;
}

AttentionItem testAlertItem() {
  return {.kind = "test",
          .severity = "info",
          .message = "测试消息：告警已接通，需要处理的事会发到这里",
          .figures = {},
          .since = std::nullopt,
          .action = "#/"};
}

// A kind other than feishu and json gets the plain text body. Feishu's signature travels in the
// body, dingtalk's in the address, and an empty secret leaves either one unsigned.
AlertPost alertPost(const config::AlertWebhook& hook, const AttentionItem& item, bool resolved, int64_t nowMillis) {
  const std::string text = alertText(item, resolved);
  if (hook.kind == "feishu") return {hook.url, feishuBody(text, hook.secret, nowMillis)};
  if (hook.kind == "json") return {hook.url, jsonBody(item, text, resolved)};
  AlertPost post{hook.url, textBody(text)};
  if (hook.kind == "dingtalk" && !hook.secret.empty()) {
    post.url += post.url.find('?') == std::string::npos ? "?" : "&";
    // Base64 can contain '+', '/' and '=', which would change meaning in a query string, hence the
    // escaping.
    post.url += "timestamp=" + std::to_string(nowMillis) + "&sign=" + net::formEscape(dingtalkSign(nowMillis, hook.secret));
  }
  return post;
}

// The secret is the HMAC key and also the second line of the signed message; the timestamp stays
// in milliseconds.
std::string dingtalkSign(int64_t timestampMillis, std::string_view secret) {
  return base64(hmacSha256(secret, std::to_string(timestampMillis) + "\n" + std::string(secret)));
}

// Unlike dingtalkSign, the timestamp and secret together form the HMAC key, and the message is
// empty.
std::string feishuSign(int64_t timestampSeconds, std::string_view secret) {
  return base64(hmacSha256(std::to_string(timestampSeconds) + "\n" + std::string(secret), ""));
}

AlertAnswer readAlertAnswer(std::string_view kind, const net::OutboundResult& result) {
  if (!result.ok() || !result.response) {
    std::string detail;
    for (const auto& e : result.errors) detail += (detail.empty() ? "" : "; ") + e;
    return {AlertOutcome::Failed, detail};
  }
  const auto& answer = *result.response;
  // A busy robot (429) or a broken one (5xx) may take the message later; any other status means
  // the address itself is wrong.
  if (answer.status >= 500 || answer.status == 429) return {AlertOutcome::Failed, "HTTP " + answer.statusText};
  if (answer.status < 200 || answer.status >= 300) return {AlertOutcome::Refused, "HTTP " + answer.statusText};
  // For this kind the 2xx status alone decides; the body is not read.
  if (kind == "json") return {AlertOutcome::Sent, "ok"};
  const char* codeName = kind == "feishu" ? "code" : "errcode";
  const char* messageName = kind == "feishu" ? "msg" : "errmsg";
  // With exceptions turned off, a body that isn't JSON comes back as a discarded value, which the
  // next check catches.
  nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains(codeName) || !body[codeName].is_number_integer())
    return {AlertOutcome::Failed, "not a robot's answer: " + pricing::quoted(answer.body.substr(0, 200))};
  const auto code = body[codeName].get<int64_t>();
  const std::string message = body.contains(messageName) && body[messageName].is_string()
                                  ? body[messageName].get<std::string>()
                                  : std::string();
  // Robots report their own errors under a 2xx status, so only code 0 counts as sent.
  if (code == 0) return {AlertOutcome::Sent, message.empty() ? "ok" : message};
  return {AlertOutcome::Refused, std::to_string(code) + (message.empty() ? "" : " " + message)};
}

std::string_view outcomeName(AlertOutcome outcome) {
  switch (outcome) {
    case AlertOutcome::Sent: return "sent";
    case AlertOutcome::Refused: return "refused";
    case AlertOutcome::Failed: return "failed";
  }
  return "failed";
}

std::string maskWebhook(std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) {
    const size_t slash = url.rfind('/');
    const size_t hostStart = url.find("://");
    if (slash == std::string_view::npos || (hostStart != std::string_view::npos && slash < hostStart + 3))
      return std::string(url);
    return std::string(url.substr(0, slash + 1)) + (slash + 1 < url.size() ? shownFirst(url.substr(slash + 1)) : "");
  }
  std::string out(url.substr(0, query + 1));
  std::string_view rest = url.substr(query + 1);
  bool first = true;
  while (!rest.empty() || first) {
    const size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = piece.find('=');
    out += eq == std::string_view::npos ? shownFirst(piece) : std::string(piece.substr(0, eq + 1)) + shownFirst(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

}  // namespace pricing::service
