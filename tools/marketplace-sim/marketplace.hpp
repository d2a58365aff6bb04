#pragma once

// What the stand-in marketplace answers, without any sockets: one call per request.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "listings.hpp"
#include "support.hpp"

namespace sim {

struct MarketplaceOptions {
  std::string listingsPath;
  std::string ssoHost = "login.lorvo.cn";
  std::string logPath;  // empty: no request log
  bool gzip = false;    // compress answers for clients that accept gzip
};

struct Reply {
  Response res;
  std::chrono::milliseconds delay{0};  // wait this long before sending
};

class Marketplace {
 public:
  // Throws std::runtime_error when the listings file cannot be loaded.
  explicit Marketplace(MarketplaceOptions opts);

  // Records the request (control requests excepted), writes the log line and builds the answer.
  Reply handle(const Request& req);

 private:
  Reply search(const Request& req, const std::string& query);
  Reply login(const Request& req);
  Reply profile(const Request& req);
  Reply control(const Request& req, const std::string& path);

  MarketplaceOptions opts_;
  Listings listings_;
  nlohmann::json requests_ = nlohmann::json::array();
};

}  // namespace sim
