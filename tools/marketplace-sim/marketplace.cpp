/*
 * Answers the marketplace's requests from the loaded listings and keeps a record of them. handle
 * splits the target, sends control paths aside, records the rest and routes them to search, login
 * or profile, then compresses the body where asked. Searches are counted in flight from handle
 * until the caller passes the reply's searchToken to searchEnded, so each such reply needs exactly
 * one such call. Login hands out an account's token as the PHPSESSID cookie, and search and
 * profile recognise the session by it. With drift on, a book's listings come from a walk that is
 * brought up to the clock whenever the book is searched.
 */
#include "marketplace.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <stdexcept>

#ifdef SIM_HAVE_ZLIB
#include <zlib.h>
#endif

namespace sim {

namespace {

constexpr std::string_view kSearchPath = "/pc-gw/search-web/client/pc/product/keyword/list";
constexpr std::string_view kLoginPath = "/Pc/Login/account";
constexpr std::string_view kProfilePath = "/User/Index/getUserInfo/";
constexpr std::string_view kControlPrefix = "/__sim/";
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

// Sets no Content-Length: the body may still be compressed, so the length is left to the sender's
// prepare_payload.
Response make(const Request& req, http::status status, const char* contentType, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::server, "marketplace-sim");
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  return res;
}

Reply json(const Request& req, const nlohmann::json& j) {
  return {make(req, http::status::ok, kJson, dumpJson(j)), {}, {}};
}

Reply notFound(const Request& req) {
  return {make(req, http::status::not_found, kText, "not found\n"), {}, {}};
}

// A missing header and a missing PHPSESSID both give the empty string, which tokenAccepted and
// accountByToken both refuse.
std::string sessionToken(const Request& req) {
  auto it = req.find(http::field::cookie);
  if (it == req.end()) return {};
  return cookieValue(sv(it->value()), "PHPSESSID").value_or(std::string());
}

// The whole text must be a number of at least 1, or the page is 1. "2x" parses as 2 but stops
// short of the end, so it gives 1, as do "0", "-3" and a number too large for 64 bits.
std::int64_t pageNumber(const std::vector<std::pair<std::string, std::string>>& params) {
  auto text = firstValue(params, "page");
  std::int64_t page = 1;
  if (text) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), page);
    if (ec != std::errc() || end != text->data() + text->size() || page < 1) page = 1;
  }
  return page;
}

#ifdef SIM_HAVE_ZLIB
std::string gzipped(const std::string& in) {
  z_stream zs{};
  // 15 is zlib's largest window, and adding 16 makes it write a gzip header and trailer instead of
  // the zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size for the settings just made, so it has to follow
  // deflateInit2; with that much room a single deflate call can finish the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  // Runs before rc is checked, so the stream's memory is released on the failing path too.
  // total_out has been read by then.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}
#endif

}  // namespace

// listings_ reads the path from opts_, not from the moved-from parameter, so opts_ must be
// declared before listings_ in the class.
Marketplace::Marketplace(MarketplaceOptions opts)
    : opts_(std::move(opts)), listings_(loadListings(opts_.listingsPath)) {}

Reply Marketplace::handle(const Request& req) {
  std::string target(req.target());
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);

  if (!opts_.logPath.empty()) {
    try {
      appendLine(opts_.logPath, std::string(req.method_string()) + " " + target);
    } catch (const std::exception& e) {
      // A log that cannot be written costs only the log line; the request is still answered.
      std::cerr << "marketplace-sim: " << e.what() << '\n';
    }
  }
  // Leaves before the recording below, so reading or clearing the record does not add to it.
  // Control answers also skip compression.
  if (path.starts_with(kControlPrefix)) return control(req, path);
  requests_.push_back(recordOf(req));

  Reply r;
  if (path == kSearchPath && req.method() == http::verb::get) {
    const std::string token = sessionToken(req);
    // Refers to the element just pushed and holds only while requests_ does not grow or get
    // replaced, so it must not be used after another request is recorded.
    nlohmann::json& seen = requests_.back();
    seen["atMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
                       .count();
    // Both counts include this search: one running alone records 1 and 1. A request without a
    // session is counted under the empty token.
    seen["inFlight"] = ++inFlightTotal_;
    seen["tokenInFlight"] = ++inFlight_[token];
    r = search(req, query);
    // Set after search has returned, because its reply replaces r whole. It is set for refused
    // searches too, since they were counted as well.
    r.searchToken = token;
  } else if (path == kLoginPath && req.method() == http::verb::post) {
    r = login(req);
  } else if (path == kProfilePath && req.method() == http::verb::get) {
    r = profile(req);
  } else if (path == "/" && (req.method() == http::verb::get || req.method() == http::verb::head)) {
    r = {make(req, http::status::ok, kHtml,
              "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Lorvo</title></head>"
              "<body><h1>Lorvo</h1><p>Used books.</p></body></html>\n"),
         {}, {}};
  } else {
    r = notFound(req);
  }

#ifdef SIM_HAVE_ZLIB
  // Happens before the session computes the length, so Content-Length describes the compressed
  // bytes.
  if (opts_.gzip && !r.res.body().empty()) {
    auto ae = req.find(http::field::accept_encoding);
    if (ae != req.end() && acceptsGzip(sv(ae->value()))) {
      r.res.body() = gzipped(r.res.body());
      r.res.set(http::field::content_encoding, "gzip");
      r.res.set(http::field::vary, "Accept-Encoding");
    }
  }
#endif
  return r;
}

nlohmann::json Marketplace::driftingListings(const std::string& isbn, const nlohmann::json& pattern) {
  // FNV-1a of the ISBN: the same book walks the same way in every run and on every machine.
  std::uint64_t index = 1469598103934665603ull;
  for (unsigned char c : isbn) index = (index ^ c) * 1099511628211ull;
  auto it = walks_.find(isbn);
  // A walk starts at step 0 on the book's first search and then catches up below, so its prices
  // depend on the time passed and not on how often the book was searched.
  if (it == walks_.end()) it = walks_.emplace(isbn, Walk{DriftBook(*opts_.drift, index), 0}).first;
  // Whole steps since started_, rounded down. With a step of 60,000 ms, a search at 150 s brings
  // the walk to step 2, and one at 190 s takes a single step more.
  const auto due = (std::chrono::steady_clock::now() - started_) / opts_.driftStep;
  for (; it->second.steps < due; ++it->second.steps) it->second.book.step();
  std::vector<double> prices = it->second.book.prices();
  std::sort(prices.begin(), prices.end());
  nlohmann::json list = nlohmann::json::array();
  for (double p : prices) {
    // Every listing copies the pattern, so they differ in price alone. Those that have left the
    // market are already missing from prices.
    nlohmann::json l = pattern;
    l["price"] = p;
    list.push_back(std::move(l));
  }
  return list;
}

void Marketplace::searchEnded(const std::string& token) {
  --inFlightTotal_;
  // Erasing at zero keeps the map from growing with every token ever seen.
  if (--inFlight_[token] <= 0) inFlight_.erase(token);
}

Reply Marketplace::search(const Request& req, const std::string& query) {
  // A refused token is still an HTTP 200; only the JSON body tells the client that it is not
  // logged in.
  if (!listings_.tokenAccepted(sessionToken(req))) {
    return json(req, {{"status", 0},
                      {"errType", "NOT_LOGIN"},
                      {"message", "请先登录"},
                      {"systemTime", nowMillis()},
                      {"data", nullptr}});
  }
  auto params = parsePairs(query);
  std::string isbn = firstValue(params, "keyword").value_or(std::string());

  nlohmann::json list = nlohmann::json::array();
  std::int64_t total = 0;
  std::chrono::milliseconds delay{0};
  // An unknown ISBN is no error: it falls through to a successful answer with total 0 and an empty
  // list.
  if (auto it = listings_.books.find(isbn); it != listings_.books.end()) {
    const BookEntry& b = it->second;
    delay = std::chrono::milliseconds(b.delayMs);
    if (b.status) {
      auto status = static_cast<http::status>(*b.status);
      std::string body = b.body.empty() ? std::string(http::obsolete_reason(status)) + "\n" : b.body;
      return {make(req, status, kText, std::move(body)), delay, {}};
    }
    if (b.raw) return {make(req, http::status::ok, b.contentType.c_str(), *b.raw), delay, {}};

    // A book with an empty array takes the fixed path below, as front() needs an element. Here
    // page, "total" and "pageSize" play no part: each page gets the whole current list.
    if (opts_.drift && !b.listings.empty()) {
      nlohmann::json drifting = driftingListings(isbn, b.listings.front());
      const auto n = static_cast<std::int64_t>(drifting.size());
      return {json(req, {{"status", 1},
                         {"errType", ""},
                         {"message", ""},
                         {"systemTime", nowMillis()},
                         {"data", {{"itemResponse", {{"total", n}, {"list", std::move(drifting)}}}}}})
                  .res,
              delay, {}};
    }
    auto count = static_cast<std::int64_t>(b.listings.size());
    // A written total may exceed the listings given, so an entry can claim more results than it
    // delivers.
    total = b.total.value_or(count);
    std::int64_t page = pageNumber(params);
    std::int64_t first = 0;
    // Without a page size, page 1 holds everything and later pages are empty.
    std::int64_t last = page == 1 ? count : 0;
    if (b.pageSize) {
      // Guard the multiplication: a huge page number simply lies past the end.
      first = (page - 1) > count / *b.pageSize ? count : (page - 1) * *b.pageSize;
      // With 5 listings and pageSize 2, page 3 gives first 4 and last 5, so one listing; page 4
      // gives first 5 and an empty range. The inner min keeps the sum from overflowing when
      // pageSize is huge.
      last = std::min(count, first + std::min(*b.pageSize, count - first));
    }
    for (std::int64_t i = first; i < last; ++i) list.push_back(b.listings[static_cast<std::size_t>(i)]);
  }
  Reply r = json(req, {{"status", 1},
                       {"errType", ""},
                       {"message", ""},
                       {"systemTime", nowMillis()},
                       {"data", {{"itemResponse", {{"total", total}, {"list", std::move(list)}}}}}});
  r.delay = delay;
  return r;
}

Reply Marketplace::login(const Request& req) {
  auto form = parsePairs(req.body());
  std::string name = firstValue(form, "loginName").value_or(std::string());
  std::string pass = firstValue(form, "loginPass").value_or(std::string());
  std::string returnUrl = firstValue(form, "returnUrl").value_or(std::string());

  const Account* a = listings_.accountByName(name);
  if (!a) return json(req, {{"status", false}, {"errCode", 1001}, {"errInfo", "用户不存在"}});
  if (a->loginPass != pass) return json(req, {{"status", false}, {"errCode", 1005}, {"errInfo", "账号或密码错误"}});

  // Reached only with the right name and password, so a mode never hides a wrong login. The three
  // modes under default get the same page and differ only in their cookies.
  switch (a->mode) {
    case LoginMode::http503:
      return {make(req, http::status::service_unavailable, kText, "Service Unavailable\n"), {}, {}};
    case LoginMode::errInfo:
      return json(req, {{"status", false}, {"errCode", 1002}, {"errInfo", "验证码错误"}});
    default:
      break;
  }
  // The token and returnUrl become query values, where a raw '&' would start another parameter;
  // hence percentEscape.
  std::string body =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body><script>"
      "window.location.href='https://" +
      opts_.ssoHost + "/Pc/Session/rsync?sid=" + percentEscape(a->token) +
      "&returnUrl=" + percentEscape(returnUrl) + "';</script></body></html>\n";
  Reply r{make(req, http::status::ok, kHtml, std::move(body)), {}, {}};
  std::string session = "PHPSESSID=" + a->token + "; path=/; HttpOnly";
  // insert adds a further Set-Cookie field where set would replace the first, and fields keep
  // their order, so the client meets "lang" before the session.
  if (a->mode == LoginMode::otherCookieFirst) r.res.insert(http::field::set_cookie, "lang=zh; path=/");
  if (a->mode != LoginMode::noCookie) r.res.insert(http::field::set_cookie, session);
  return r;
}

// Looks at account tokens only: a token listed just under "tokens" can search but has no profile.
Reply Marketplace::profile(const Request& req) {
  const Account* a = listings_.accountByToken(sessionToken(req));
  if (!a) return json(req, {{"status", false}, {"data", nullptr}});
  return json(req, {{"status", true},
                    {"data", {{"userId", a->userId}, {"nickname", a->nickname}, {"mobile", a->mobile}}}});
}

Reply Marketplace::control(const Request& req, const std::string& path) {
  bool get = req.method() == http::verb::get;
  bool post = req.method() == http::verb::post;
  if (path == "/__sim/requests" && get) return json(req, requests_);
  if (path == "/__sim/reset" && post) {
    // Clears the record alone. The in-flight counts, the walks and the clock behind "atMs" run on.
    requests_ = nlohmann::json::array();
    return json(req, {{"ok", true}});
  }
  // Replaces the listings but not walks_, so a drifting book goes on from its current prices.
  if (path == "/__sim/reload" && (get || post)) {
    try {
      listings_ = loadListings(opts_.listingsPath);
    } catch (const std::exception& e) {
      // The listings in force stay as they were.
      return {make(req, http::status::internal_server_error, kText, std::string(e.what()) + "\n"), {}, {}};
    }
    return json(req, {{"ok", true},
                      {"books", listings_.books.size()},
                      {"accounts", listings_.accounts.size()},
                      {"tokens", listings_.tokens.size()}});
  }
  return notFound(req);
}

}  // namespace sim
