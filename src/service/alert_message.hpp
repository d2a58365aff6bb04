#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/outbound.hpp"
#include "service/attention.hpp"

namespace pricing::service {

// Every message begins with it; the seller sets it as the robot's keyword, so a robot that only
// takes messages with a keyword takes ours.
inline constexpr std::string_view kAlertPrefix = "【商品定价】";

// The line a robot shows: the prefix, "已解决：" for an item that went, the item's sentence.
std::string alertText(const AttentionItem& item, bool resolved);

// The item that /api/alerts/test sends.
AttentionItem testAlertItem();

// What goes to one webhook: the address (with the signature for a signed dingtalk robot) and the
// JSON body in the robot's format. nowMillis signs it (dingtalk in milliseconds, feishu in seconds).
struct AlertPost {
  std::string url;
  std::string body;
};
AlertPost alertPost(const config::AlertWebhook& hook, const AttentionItem& item, bool resolved, int64_t nowMillis);

// The robots' signatures, base64 (not yet URL-encoded). dingtalk: HMAC-SHA256 keyed with the
// secret over "timestamp\nsecret", timestamp in milliseconds. feishu: HMAC-SHA256 of an empty
// message keyed with "timestamp\nsecret", timestamp in seconds.
std::string dingtalkSign(int64_t timestampMillis, std::string_view secret);
std::string feishuSign(int64_t timestampSeconds, std::string_view secret);

// How one post went. A robot answers 200 even when it turns the message away: its errcode (wecom,
// dingtalk) or code (feishu) says so. A refusal stays a refusal however often it is tried (a wrong
// key or secret); a failure (no connection, 5xx, an answer that is not the robot's) may pass.
enum class AlertOutcome { Sent, Refused, Failed };
struct AlertAnswer {
  AlertOutcome outcome = AlertOutcome::Failed;
  std::string detail;  // the robot's message, the status or the transport error; "ok" when sent
  bool retry() const { return outcome == AlertOutcome::Failed; }
};
AlertAnswer readAlertAnswer(std::string_view kind, const net::OutboundResult& result);
std::string_view outcomeName(AlertOutcome outcome);  // "sent", "refused", "failed"

// The address with its key or token cut to its first characters, as tokens are shown: the
// query's values, or the last path segment when there is no query (feishu's hook id).
std::string maskWebhook(std::string_view url);

}  // namespace pricing::service
