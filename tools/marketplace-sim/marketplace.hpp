#pragma once

// What the stand-in marketplace answers, without any sockets: one call per request.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drift.hpp"
#include "listings.hpp"
#include "support.hpp"

namespace sim {

struct MarketplaceOptions {
  std::string listingsPath;
  std::string ssoHost = "login.lorvo.cn";
  std::string logPath;  // empty: no request log
  bool gzip = false;    // compress answers for clients that accept gzip
  // Drift mode: each book's listings move by the seeded walk of drift.hpp, one step every
  // driftStep of the real clock from the start; the file's first listing of a book is the pattern
  // of its listings, whose prices the walk gives.
  std::optional<DriftSettings> drift;
  std::chrono::milliseconds driftStep{60000};
};

struct Reply {
  Response res;
  std::chrono::milliseconds delay{0};  // wait this long before sending
  // A search's answer: its session token, handed back to searchEnded once the answer is sent (or
  // the connection is gone), so that the searches in flight are counted.
  std::optional<std::string> searchToken;
};

class Marketplace {
 public:
  // Throws std::runtime_error when the listings file cannot be loaded.
  explicit Marketplace(MarketplaceOptions opts);

  // Records the request (control requests excepted), writes the log line and builds the answer.
  // A search is recorded with when it came (atMs, from the start), how many searches were in
  // flight with it (inFlight) and how many of them with its token (tokenInFlight).
  Reply handle(const Request& req);
  // A search's answer went out (or could not): it is no longer in flight.
  void searchEnded(const std::string& token);

 private:
  Reply search(const Request& req, const std::string& query);
  Reply login(const Request& req);
  Reply profile(const Request& req);
  Reply control(const Request& req, const std::string& path);

  MarketplaceOptions opts_;
  Listings listings_;
  nlohmann::json requests_ = nlohmann::json::array();
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::map<std::string, int> inFlight_;  // searches in flight by token
  int inFlightTotal_ = 0;
  // Drift mode: each book's walk, as far as it has been taken.
  struct Walk {
    DriftBook book;
    std::int64_t steps = 0;
  };
  std::map<std::string, Walk> walks_;
  // The drifting listings of a book now, from the pattern of its first listing.
  nlohmann::json driftingListings(const std::string& isbn, const nlohmann::json& pattern);
};

}  // namespace sim
