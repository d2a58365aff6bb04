#include "service/marketplace_client.hpp"

#include <cstdio>

#include "common/text.hpp"
#include "net/form.hpp"
#include "net/logger.hpp"
#include "net/outbound.hpp"

namespace pricing::service {

namespace {

constexpr const char* kSearchPath =
    "/pc-gw/search-web/client/pc/product/keyword/list?dataType=0&page=1&sortType=7&userArea=13003000000&quaSelect=2";
constexpr const char* kLoginPath = "/Pc/Login/account";
constexpr const char* kProfilePath = "/User/Index/getUserInfo/";

// The marketplace serves its pages to browsers only, so the requests pass for one. The login page
// has always been sent the shorter agent text; both go out as they are.
constexpr const char* kBrowserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/91.0.4472.124 "
    "Safari/537.36";
constexpr const char* kLoginAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
constexpr const char* kAcceptJson = "application/json, text/plain, */*";
constexpr const char* kAcceptPage = "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8";
constexpr const char* kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8";

// Standard output, not the log: the address and answer of every search, for whoever watches.
void printLine(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void limitTo(net::OutboundRequest& request, std::chrono::milliseconds limit) {
  request.connectTimeout = limit;
  request.deadline = limit;
}

std::string sessionCookie(const std::string& token) { return "PHPSESSID=" + token; }

}  // namespace

MarketplaceClient::MarketplaceClient(config::MarketplaceEndpoints hosts, MarketplaceTimeLimits limits)
    : hosts_(std::move(hosts)), limits_(limits), outbound_(net::prepareOutbound({.caFile = hosts_.caFile})) {}

SearchOutcome MarketplaceClient::search(const std::string& token, const SearchTerms& terms) {
  SearchOutcome seen;
  // Each term is escaped, so a "&", "#", "+" or ";" in a title stays part of that title.
  seen.url = "https://" + hosts_.searchHost + kSearchPath;
  if (!terms.isbn.empty()) seen.url += "&keyword=" + net::formEscape(terms.isbn);
  if (!terms.bookName.empty()) seen.url += "&keyword=" + net::formEscape(terms.bookName);
  if (!terms.author.empty()) seen.url += "&author=" + net::formEscape(terms.author);
  if (!terms.publishing.empty()) seen.url += "&press=" + net::formEscape(terms.publishing);
  std::string actionPath = "sortType";
  if (!terms.quality.empty()) {
    seen.url += "&quality=" + net::formEscape(terms.quality + "~");
    actionPath += ",quality";
  }
  seen.url += "&actionPath=" + actionPath;
  printLine("请求地址： " + net::logSafe(seen.url));

  net::OutboundRequest request;
  request.method = "GET";
  request.url = seen.url;
  request.headers = {{"Cookie", sessionCookie(token)},
                     {"User-Agent", kBrowserAgent},
                     {"Accept", kAcceptJson},
                     {"Accept-Language", kAcceptLanguage},
                     {"Referer", "https://" + hosts_.itemHost + "/"}};
  limitTo(request, limits_.cycle);
  request.cancel = stop_.get_token();
  auto result = net::sendOutbound(request, outbound_);
  if (!result.ok()) {
    seen.listing = pricing::fail("请求失败: " + bracketList(result.errors));
    seen.failure = model::search_failure::kTransport;
    return seen;
  }
  auto& answer = *result.response;
  seen.status = answer.status;
  seen.body = std::move(answer.body);
  // The one decoding of the answer: its listings are kept whatever the status, for the record.
  SearchVerdict verdict = readSearchAnswer(seen.body, terms.queryIndex);
  seen.listings = std::move(verdict.listings);
  if (answer.status != 200) {
    seen.listing = pricing::fail("HTTP错误: " + answer.statusText);
    // Not logged in, not allowed, too many searches: the marketplace turned the token away.
    const bool refused = answer.status == 401 || answer.status == 403 || answer.status == 429;
    seen.failure = refused ? model::search_failure::kRefused : model::search_failure::kHttpError;
    return seen;
  }
  printLine("响应数据: " + net::logSafe(seen.body));
  seen.listing = std::move(verdict.listing);
  seen.failure = verdict.failure;
  seen.refusal = std::move(verdict.refusal);
  return seen;
}

Result<std::string> MarketplaceClient::login(const std::string& username, const std::string& password) {
  net::FormValues form{
      {"loginName", {username}}, {"loginPass", {password}}, {"returnUrl", {"http://" + hosts_.userHost + "/"}}};
  net::OutboundRequest request;
  request.method = "POST";
  request.url = "https://" + hosts_.loginHost + kLoginPath;
  request.formBody = net::encodeQuery(form);
  request.headers = {{"User-Agent", kLoginAgent}, {"Accept", kAcceptPage}};
  limitTo(request, limits_.login);
  request.cancel = stop_.get_token();
  auto result = net::sendOutbound(request, outbound_);
  if (!result.ok()) return pricing::fail("登录请求失败: " + bracketList(result.errors));
  const auto& answer = *result.response;
  if (answer.status != 200) return pricing::fail("登录失败(HTTP状态码: " + std::to_string(answer.status) + ")");
  auto cookie = answer.headers.get("Set-Cookie");
  return interpretLoginAnswer(hosts_, cookie.value_or(""), cookie.has_value(), answer.body);
}

Result<UserInfo> MarketplaceClient::profile(const std::string& token) {
  net::OutboundRequest request;
  request.method = "GET";
  request.url = "https://" + hosts_.userHost + kProfilePath;
  request.headers = {{"Cookie", sessionCookie(token)},
                     {"User-Agent", kBrowserAgent},
                     {"Accept", kAcceptJson},
                     {"Accept-Language", kAcceptLanguage}};
  limitTo(request, limits_.login);
  request.cancel = stop_.get_token();
  auto result = net::sendOutbound(request, outbound_);
  if (!result.ok()) return pricing::fail("查询用户信息请求失败: " + bracketList(result.errors));
  const auto& answer = *result.response;
  if (answer.status != 200) return pricing::fail("HTTP错误: " + answer.statusText);
  return decodeUserInfo(answer.body);
}

Result<int> MarketplaceClient::sendCallback(const std::string& url, const CallbackValues& values) {
  // The identifiers are escaped before they go into the text, so an "&" or ";" in an id cannot
  // split the form or make it unreadable.
  std::string text = "product_id=" + net::formEscape(values.productID) + "&user_id=" + net::formEscape(values.userID) +
                     "&sale_price=" + std::to_string(values.salePrice) + "&cost=" + std::to_string(values.cost);
  auto parsed = net::parseQuery(text);
  net::OutboundRequest request;
  request.method = "POST";
  request.url = url;
  request.formBody = parsed.clean ? net::encodeQuery(parsed.values) : text;
  request.overLimit = net::OverLimit::StopReading;  // the answer is only dropped: a long one is no failure
  limitTo(request, limits_.cycle);
  request.cancel = stop_.get_token();
  auto result = net::sendOutbound(request, outbound_);
  if (!result.ok()) return pricing::fail(bracketList(result.errors));
  return result.response ? result.response->status : 0;
}

}  // namespace pricing::service
