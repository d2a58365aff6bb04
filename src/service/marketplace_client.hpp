#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "model/pricing_attempt.hpp"
#include "net/outbound.hpp"
#include "service/marketplace.hpp"

namespace pricing::service {

// How long each request may take: the connection, and then everything after it (TLS handshake,
// sending, the whole answer), each on its own.
struct MarketplaceTimeLimits {
  std::chrono::milliseconds cycle{30000};  // the pricing cycle's search and price callback
  std::chrono::milliseconds login{15000};  // the login route's login and profile requests
};

// The one place where requests to the marketplace and the shop's price callback are built: the hosts, the
// fixed browser headers and the time limits. Holds no state besides its settings and its stop, so
// one client serves every thread; each request goes out through net::sendOutbound with a
// connection and a cookie store of its own.
class MarketplaceClient final : public Marketplace, public Shop {
 public:
  explicit MarketplaceClient(config::MarketplaceEndpoints hosts, MarketplaceTimeLimits limits = {});

  // Prints "请求地址： <url>" before sending and "响应数据: <body>" for an answer of status 200, on
  // standard output. Failures: "请求失败: [errors]", "HTTP错误: <status line>", or those of
  // decodeSearchAnswer.
  SearchOutcome search(const std::string& token, const SearchTerms& terms) override;
  // Failures: "登录请求失败: [errors]", "登录失败(HTTP状态码: N)", or those of interpretLoginAnswer.
  Result<std::string> login(const std::string& username, const std::string& password) override;
  // Failures: "查询用户信息请求失败: [errors]", "HTTP错误: <status line>", or those of decodeUserInfo.
  Result<UserInfo> profile(const std::string& token) override;
  Result<int> sendCallback(const std::string& url, const CallbackValues& values) override;

  // Cuts every request in flight short, and every later one at once (the service is shutting
  // down): each fails with "request cancelled" in its error list.
  void cancelAll() { stop_.request_stop(); }

 private:
  config::MarketplaceEndpoints hosts_;
  MarketplaceTimeLimits limits_;
  net::PreparedSettings outbound_;  // the system's certificates and hosts_.caFile
  std::stop_source stop_;
};

// The answers' decoding, apart from the requests for tests and fuzzing. Errors carry the texts the
// cycle logs and the login route answers.

// Decodes the search answer and picks the listing at queryIndex (1-based; the last one when out of
// range).
Result<model::BookInfo> decodeSearchAnswer(std::string_view body, int64_t queryIndex);
// decodeSearchAnswer's listing, and without one why: an answer that does not decode (unreadable), a
// status other than 1 (refused, with the marketplace's status, errType and message), or no listing.
struct SearchVerdict {
  Result<model::BookInfo> listing = pricing::fail("");
  const char* failure = nullptr;  // one of model::search_failure; nullptr with a listing
  std::optional<model::MarketRefusal> refusal;
  std::optional<SearchListings> listings;  // every listing, whatever the status; nullopt: not decoded
};
SearchVerdict readSearchAnswer(std::string_view body, int64_t queryIndex);
// The position (1-based) that decodeSearchAnswer picks among count listings.
int64_t pickedPosition(int64_t queryIndex, int64_t count);
// The listings of a search answer as a decision record keeps them: the first `limit` in the
// answer's order, and how many there were. Decoded as decodeSearchAnswer decodes them (the same
// failure texts), whatever status the answer states.
Result<SearchListings> decodeSearchListings(std::string_view body, size_t limit);
// The token from the first Set-Cookie value of a login answer (hasSetCookie: whether one came),
// once the body holds the success marker with hosts.ssoHost.
Result<std::string> interpretLoginAnswer(const config::MarketplaceEndpoints& hosts, const std::string& firstSetCookie,
                                         bool hasSetCookie, const std::string& body);
// The profile answer (Token left empty).
Result<UserInfo> decodeUserInfo(std::string_view body);

}  // namespace pricing::service
