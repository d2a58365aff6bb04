/*
 * Turns the JSON listings document into a Listings value and answers lookups on it. loadListings
 * reads the file and hands the parsed JSON to parseListings, which walks books, tokens and
 * accounts and calls one parser per book or account; these fetch their fields through text and
 * whole. The first problem found ends the work through fail, whose message carries the JSON path
 * that the callers extend on the way down. Listings are returned only when the whole document has
 * passed, so a caller gets a complete set or an exception.
 */
#include "listings.hpp"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace sim {

namespace {

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

// Keys starting with '_' are comments; any other key must be one the reader knows, so a typo
// such as "delayMS" is reported instead of silently ignored.
void checkKeys(const nlohmann::json& obj, const std::string& where,
               std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : obj.items()) {
    if (!key.empty() && key.front() == '_') continue;
    if (std::find(known.begin(), known.end(), key) == known.end()) fail(where, "unknown key \"" + key + "\"");
  }
}

// An absent optional key gives the same empty string as a key written "". A caller that must tell
// the two apart checks contains first, as parseBook does for "raw".
std::string text(const nlohmann::json& obj, const char* key, const std::string& where, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) fail(where, std::string("missing \"") + key + "\"");
    return {};
  }
  if (!it->is_string()) fail(where + "." + key, "must be a string");
  return it->get<std::string>();
}

// An absent key gives nullopt and leaves the default to the caller; both bounds are inclusive. A
// number written with a fraction, such as 200.0, is refused even though its value is whole.
std::optional<std::int64_t> whole(const nlohmann::json& obj, const char* key, const std::string& where,
                                  std::int64_t lo, std::int64_t hi) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (!it->is_number_integer()) fail(where + "." + key, "must be a whole number");
  auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) {
    fail(where + "." + key, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return v;
}

BookEntry parseBook(const nlohmann::json& j, const std::string& where) {
  if (!j.is_object()) fail(where, "must be an object");
  checkKeys(j, where, {"status", "body", "raw", "contentType", "listings", "total", "pageSize", "delayMs"});
  BookEntry b;
  if (auto s = whole(j, "status", where, 200, 599)) b.status = static_cast<int>(*s);
  b.body = text(j, "body", where, false);
  // The optional must be set even for "raw": "", which asks for a 200 answer with an empty body.
  if (j.contains("raw")) b.raw = text(j, "raw", where, true);
  if (j.contains("contentType")) b.contentType = text(j, "contentType", where, true);
  if (auto it = j.find("listings"); it != j.end()) {
    if (!it->is_array()) fail(where + ".listings", "must be an array");
    b.listings = *it;
  }
  b.total = whole(j, "total", where, 0, INT64_MAX);
  b.pageSize = whole(j, "pageSize", where, 1, INT64_MAX);
  b.delayMs = whole(j, "delayMs", where, 0, 600000).value_or(0);

  // Counts the key "listings" rather than its elements, so an empty array beside "status" makes
  // forms 2 and is refused. Zero forms pass: an entry {} is a known book with an empty list.
  int forms = (b.status ? 1 : 0) + (b.raw ? 1 : 0) + (j.contains("listings") ? 1 : 0);
  if (forms > 1) fail(where, "\"status\", \"raw\" and \"listings\" exclude one another");
  if (j.contains("body") && !b.status) fail(where, "\"body\" goes with \"status\"");
  if (j.contains("contentType") && !b.raw) fail(where, "\"contentType\" goes with \"raw\"");
  if ((b.total || b.pageSize) && (b.status || b.raw)) {
    fail(where, "\"total\" and \"pageSize\" go with \"listings\"");
  }
  return b;
}

LoginMode parseMode(const std::string& m, const std::string& where) {
  if (m.empty() || m == "normal") return LoginMode::normal;
  if (m == "noCookie") return LoginMode::noCookie;
  if (m == "otherCookieFirst") return LoginMode::otherCookieFirst;
  if (m == "errInfo") return LoginMode::errInfo;
  if (m == "http503") return LoginMode::http503;
  fail(where + ".mode", "unknown mode \"" + m + "\" (normal, noCookie, otherCookieFirst, errInfo, http503)");
}

Account parseAccount(const nlohmann::json& j, const std::string& where) {
  if (!j.is_object()) fail(where, "must be an object");
  checkKeys(j, where, {"loginName", "loginPass", "token", "userId", "nickname", "mobile", "mode"});
  Account a;
  a.loginName = text(j, "loginName", where, true);
  a.loginPass = text(j, "loginPass", where, true);
  a.token = text(j, "token", where, true);
  if (a.loginName.empty()) fail(where + ".loginName", "must not be empty");
  // accountByToken skips empty tokens, so an account without one could log in but never be found
  // again by its session.
  if (a.token.empty()) fail(where + ".token", "must not be empty");
  a.userId = whole(j, "userId", where, INT64_MIN, INT64_MAX).value_or(0);
  a.nickname = text(j, "nickname", where, false);
  a.mobile = text(j, "mobile", where, false);
  a.mode = parseMode(text(j, "mode", where, false), where);
  return a;
}

}  // namespace

// Account tokens are not consulted here: once "tokens" is non-empty, an account's token must be
// listed there too before its searches are accepted.
bool Listings::tokenAccepted(const std::string& token) const {
  if (token.empty()) return false;
  return tokens.empty() || std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

const Account* Listings::accountByName(const std::string& loginName) const {
  for (const auto& a : accounts) {
    if (a.loginName == loginName) return &a;
  }
  return nullptr;
}

// Nothing refuses two accounts with one token; the first in file order wins. The pointer leads
// into the accounts vector, so it must not be kept across a change to it, such as a reload.
const Account* Listings::accountByToken(const std::string& token) const {
  for (const auto& a : accounts) {
    if (!token.empty() && a.token == token) return &a;
  }
  return nullptr;
}

Listings parseListings(const nlohmann::json& doc) {
  if (!doc.is_object()) fail("$", "must be an object");
  checkKeys(doc, "$", {"books", "tokens", "accounts"});
  Listings out;
  if (auto it = doc.find("books"); it != doc.end()) {
    if (!it->is_object()) fail("$.books", "must be an object keyed by ISBN");
    for (const auto& [isbn, entry] : it->items()) {
      out.books.emplace(isbn, parseBook(entry, "$.books[\"" + isbn + "\"]"));
    }
  }
  if (auto it = doc.find("tokens"); it != doc.end()) {
    if (!it->is_array()) fail("$.tokens", "must be an array of strings");
    for (std::size_t i = 0; i < it->size(); ++i) {
      const auto& t = (*it)[i];
      if (!t.is_string() || t.get<std::string>().empty()) {
        fail("$.tokens[" + std::to_string(i) + "]", "must be a non-empty string");
      }
      out.tokens.push_back(t.get<std::string>());
    }
  }
  if (auto it = doc.find("accounts"); it != doc.end()) {
    if (!it->is_array()) fail("$.accounts", "must be an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto where = "$.accounts[" + std::to_string(i) + "]";
      Account a = parseAccount((*it)[i], where);
      // Runs before push_back, so the account is compared with the earlier ones only and not with
      // itself.
      if (out.accountByName(a.loginName)) fail(where + ".loginName", "\"" + a.loginName + "\" appears twice");
      out.accounts.push_back(std::move(a));
    }
  }
  return out;
}

Listings loadListings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  std::stringstream ss;
  // An empty file leaves ss empty, and the parse below then reports it as not JSON.
  ss << in.rdbuf();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(ss.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw std::runtime_error(path + ": not JSON: " + e.what());
  }
  try {
    return parseListings(doc);
  } catch (const std::runtime_error& e) {
    // Puts the file before the JSON path, as in: listings.json: $.books["x"].status: must be from
    // 200 to 599.
    throw std::runtime_error(path + ": " + e.what());
  }
}

}  // namespace sim
