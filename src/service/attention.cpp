/*
 * Turns one set of already gathered facts into the attention list, by a single run of independent
 * checks that each append an item when their condition holds. It keeps no state and reads neither
 * clock nor database, so the same facts give the same list. Errors come first, then warnings. The
 * kind and figures matter beyond display: AlertTracker::identity builds an item's identity from
 * the kind and a numeric tokenId or goodsId, so changing either changes what is announced and what
 * is taken as resolved.
 */
#include "service/attention.hpp"

#include <cmath>

#include "common/text.hpp"

namespace pricing::service {

namespace {

using Figure = AttentionItem::Figure;

// Sets the numeric half of a figure. AlertTracker::identity skips a figure without a number, so an
// id must be made here and not with text().
Figure number(std::string name, double v) { return {std::move(name), v, {}}; }
Figure text(std::string name, std::string v) { return {std::move(name), std::nullopt, std::move(v)}; }

// Rounds to the nearest whole number, halves away from zero: 12.5 gives "13".
std::string whole(double v) { return std::to_string(static_cast<int64_t>(std::llround(v))); }

// The shift drops the fraction, so the text never overstates the space left: anything under 1 MiB
// reads "0 MiB".
std::string mebibytes(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::vector<AttentionItem> attentionItems(const AttentionFacts& f) {
  std::vector<AttentionItem> items;
  // Pricing stops: no token to search with, or every one refused.
  size_t refused = 0;
  // One refusal is enough to count a token; the length of its streak does not matter here.
  for (const auto& t : f.enabledTokens) refused += t.refusedInARow > 0 ? 1 : 0;
  // Tested before the comparison below, since with no tokens 0 == 0 would report them all as
  // refused.
  if (f.enabledTokens.empty()) {
    items.push_back({.kind = "no_token",
                     .severity = "error",
                     .message = "没有启用的 Lorvo 账号：自动定价已停止",
                     .figures = {number("enabledTokens", 0)},
                     .since = std::nullopt,
                     .action = "#/tokens"});
  } else if (refused == f.enabledTokens.size()) {
    // Comes on top of the token_refused items: two tokens, both refused, give three items.
    items.push_back({.kind = "pricing_stopped",
                     .severity = "error",
                     .message = "所有 Lorvo 账号都被市场拒绝：自动定价已停止，请重新登录",
                     .figures = {number("enabledTokens", static_cast<double>(f.enabledTokens.size()))},
                     .since = std::nullopt,
                     .action = "#/tokens"});
  }
  for (const auto& t : f.enabledTokens) {
    if (t.refusedInARow == 0) continue;
    const std::string words = t.message && !t.message->empty() ? "（" + *t.message + "）" : "";
    // The tokenId figure gives each token its own identity, such as "token_refused#7", so one
    // token can be resolved while another stays refused.
    items.push_back({.kind = "token_refused",
                     .severity = "error",
                     .message = "Lorvo 账号 " + t.username + " 被市场拒绝" + words + "，请重新登录",
                     .figures = {number("tokenId", static_cast<double>(t.id)), text("username", t.username),
                                 number("refusedInARow", static_cast<double>(t.refusedInARow)),
                                 text("marketMessage", t.message.value_or(""))},
                     .since = t.since,
                     .action = "#/tokens"});
  }
  // The shop is not getting prices.
  if (f.shop.failedInARow >= kShopFailuresInARow || f.shop.givenUp > 0) {
    // The failure streak has precedence in the wording; the given-up count is worded only while
    // the streak is below the limit. The figures carry both.
    std::string message = f.shop.failedInARow >= kShopFailuresInARow
                              ? "店铺没有收到价格：最近 " + std::to_string(f.shop.failedInARow) + " 次同步都失败"
                              : "店铺没有收到 " + std::to_string(f.shop.givenUp) + " 个价格：同步已放弃";
    // A status of 0 counts as none, and the error text is then used if there is any.
    if (f.shop.lastStatus && *f.shop.lastStatus != 0) {
      message += "（状态码 " + std::to_string(*f.shop.lastStatus) + "）";
    } else if (f.shop.lastError && !f.shop.lastError->empty()) {
      message += "（" + *f.shop.lastError + "）";
    }
    items.push_back({.kind = "shop_failing",
                     .severity = "error",
                     .message = message,
                     .figures = {number("failedInARow", static_cast<double>(f.shop.failedInARow)),
                                 number("givenUp", static_cast<double>(f.shop.givenUp)),
                                 text("lastError", f.shop.lastError.value_or(""))},
                     .since = f.shop.since,
                     .action = "#/"});
  }
  // The time of the failure is also the flag: no time, no item.
  if (f.storeFailedAt) {
    items.push_back({.kind = "database_write",
                     .severity = "error",
                     .message = "无法写入数据库：价格没有保存，请查看日志",
                     .figures = {},
                     .since = f.storeFailedAt,
                     .action = "#/log"});
  }
  // Either limit is enough: the fixed floor, or less than 2% free. Of 1000 GiB, 19 free gives 950
  // < 1000 and meets the second test, while 20 does not. An unknown size gives no item.
  if (f.diskFreeBytes && f.diskTotalBytes &&
      (*f.diskFreeBytes < kDiskLowBytes || *f.diskFreeBytes * 50 < *f.diskTotalBytes)) {
    items.push_back({.kind = "disk_low",
                     .severity = "error",
                     .message = "数据库所在的磁盘只剩 " + mebibytes(*f.diskFreeBytes) + "，请清理磁盘",
                     .figures = {number("freeBytes", static_cast<double>(*f.diskFreeBytes)),
                                 number("totalBytes", static_cast<double>(*f.diskTotalBytes))},
                     .since = std::nullopt,
                     .action = "#/log"});
  }
  for (const auto& w : f.failingWebhooks) {
    // AlertSender::checkOnce drops this kind, so it shows on the list but is never sent to a
    // robot.
    items.push_back({.kind = "alert_failing",
                     .severity = "warning",
                     .message = "告警没有发到手机：" + w.webhook + " 失败（" + w.detail + "），请检查机器人地址和密钥",
                     .figures = {text("webhook", w.webhook), text("webhookKind", w.kind), text("detail", w.detail)},
                     .since = w.since,
                     .action = "#/"});
  }
  // What waits for the seller.
  if (f.held && *f.held > 0) {
    // An absent count is treated like zero: nothing is listed.
    items.push_back({.kind = "held",
                     .severity = "warning",
                     .message = std::to_string(*f.held) + " 个新价格变动过大，等您审核",
                     .figures = {number("held", static_cast<double>(*f.held))},
                     .since = std::nullopt,
                     .action = "#/review"});
  }
  if (f.booksNotFound > 0) {
    items.push_back({.kind = "not_found",
                     .severity = "warning",
                     .message = std::to_string(f.booksNotFound) + " 本书连续 " + std::to_string(kNotFoundFailures) +
                                " 次以上没有找到价格",
                     .figures = {number("books", static_cast<double>(f.booksNotFound)),
                                 number("failures", static_cast<double>(kNotFoundFailures))},
                     .since = std::nullopt,
                     .action = "#/books?status=failing"});
  }
  for (const auto& m : f.largeMoves) {
    // Relative to the old price, which must not be zero: 20 to 25 gives 25, 20 to 15 gives -25.
    const double pct = (m.to - m.from) * 100 / m.from;
    // Built piece by piece: one long chain of + makes g++ 12 warn of an overlap that is not there.
    std::string message;
    if (m.bookName.empty()) {
      message = "#" + std::to_string(m.goodsId);
    } else {
      message = "《";
      message += m.bookName;
      message += "》";
    }
    message += "的价格从 ";
    message += formatFixed2(m.from);
    message += " 变为 ";
    message += formatFixed2(m.to);
    // The word carries the direction, so the number beside it loses its sign; the percent figure
    // keeps it.
    message += pct > 0 ? "（涨" : "（降";
    message += whole(std::fabs(pct));
    message += "%）";
    // The identity is the book's, not the move's: a further move of a book still listed and
    // already announced replaces the stored item without a new message.
    items.push_back({.kind = "large_move",
                     .severity = "warning",
                     .message = std::move(message),
                     .figures = {number("goodsId", static_cast<double>(m.goodsId)), text("bookName", m.bookName),
                                 number("from", m.from), number("to", m.to), number("percent", pct)},
                     .since = m.at,
                     .action = "#/books/" + std::to_string(m.goodsId)});
  }
  return items;
}

}  // namespace pricing::service
