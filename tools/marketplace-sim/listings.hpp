#pragma once

// The listings file: which books the stand-in marketplace knows, which session tokens it
// accepts for searches, and which accounts can log in. README.md shows the format.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

// How one ISBN answers. Exactly one of: an HTTP error status, a raw body, or listings.
struct BookEntry {
  std::optional<int> status;   // answer this status with `body` as text
  std::string body;            // text for `status`
  std::optional<std::string> raw;  // answer 200 with exactly this body
  std::string contentType = "text/html; charset=utf-8";  // of `raw`
  nlohmann::json listings = nlohmann::json::array();     // passed through as written
  std::optional<std::int64_t> total;     // reported total; the number of listings when absent
  std::optional<std::int64_t> pageSize;  // listings per page; all on page 1 when absent
  std::int64_t delayMs = 0;              // wait before answering
};

enum class LoginMode { normal, noCookie, otherCookieFirst, errInfo, http503 };

struct Account {
  std::string loginName;
  std::string loginPass;
  std::string token;
  std::int64_t userId = 0;
  std::string nickname;
  std::string mobile;
  LoginMode mode = LoginMode::normal;
};

struct Listings {
  std::map<std::string, BookEntry> books;  // by ISBN
  std::vector<std::string> tokens;         // empty: any non-empty token is accepted
  std::vector<Account> accounts;

  bool tokenAccepted(const std::string& token) const;
  const Account* accountByName(const std::string& loginName) const;
  const Account* accountByToken(const std::string& token) const;
};

// Both throw std::runtime_error naming the first problem found (with its JSON path).
Listings parseListings(const nlohmann::json& doc);
Listings loadListings(const std::string& path);

}  // namespace sim
