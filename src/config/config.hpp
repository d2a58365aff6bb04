#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace pricing::config {

// The settings of config/config.yaml. A record handed to SetGlobal is never changed afterwards.
struct Config {
  std::string Port;                 // port
  int64_t TimerInterval = 0;        // timer_interval, seconds
  int64_t APIRateLimit = 0;         // api_rate_limit, seconds
  std::string CallbackURL;          // callback_url
  double NewPrice = 0;              // new_price
  double PlaceholderDownPrice = 0;  // placeholder_down_price
  double MinShippingFee = 0;        // min_shipping_fee
  double MinPrice = 0;              // min_price
  int64_t QueryIndex = 0;           // query_index
};

// The optional "marketplace:" mapping, read beside the record and never part of it: where the
// marketplace lives. Each host is "host" or "host:port", reached as https://<value>.
struct MarketplaceEndpoints {
  std::string searchHost = "search.lorvo.com";
  std::string itemHost = "item.lorvo.com";
  std::string loginHost = "login.lorvo.com";
  std::string userHost = "user.lorvo.com";
  std::string ssoHost = "login.lorvo.cn";  // login host of the second domain, in the success marker
  std::string caFile;                      // extra CA certificates (PEM) trusted besides the system's
};

// The optional keys that limit who reaches the HTTP API, read beside the record and never part of
// it or of its JSON form. All absent, the API answers whoever reaches the port, on every
// interface, and lets pages of every site read its answers.
struct AccessSettings {
  std::string bindAddress;    // bind_address: an IP address (see ip_address.hpp); empty: every interface
  bool loopbackOnly = false;  // bindAddress is a loopback address: requests must name this machine
  std::optional<std::vector<std::string>> allowedOrigins;  // allowed_origins; nullopt: every origin ("*")
  std::string apiKey;  // api_key; empty: no key asked. A secret: never logged nor printed.
};

// How many days the decision records of the pricing cycles are kept when history_days is absent.
inline constexpr int64_t kDefaultHistoryDays = 90;

// The guard rails: a new price that trips one is held for the seller's review instead of being
// stored and posted. Each absent by default (no guard).
struct PriceGuards {
  // max_drop_percent (0 < p < 100): a new final price more than p % below the book's stored one.
  std::optional<double> maxDropPercent;
  // max_rise_percent (p > 0): a new final price more than p % above the stored one.
  std::optional<double> maxRisePercent;
  // outlier_percent (0 < p < 100): with 3 listings or more, the chosen listing's price plus
  // shipping more than p % below the median of the answer's.
  std::optional<double> outlierPercent;
  bool any() const { return maxDropPercent || maxRisePercent || outlierPercent; }
};

// One group robot (or a script of the seller's) that alerts go to. The address holds the robot's
// key or token: never shown whole.
struct AlertWebhook {
  std::string url;     // http:// or https://
  std::string kind;    // wecom, dingtalk, feishu or json
  std::string secret;  // dingtalk and feishu signing; empty: messages go unsigned
};

inline constexpr int64_t kDefaultAlertQuietMinutes = 30;

// alert_webhook and alert_quiet_minutes. No webhook: no alerts at all.
struct AlertSettings {
  std::vector<AlertWebhook> webhooks;
  int64_t quietMinutes = kDefaultAlertQuietMinutes;  // at most one alert per kind in this long
};

struct Loaded {
  std::shared_ptr<const Config> config;
  MarketplaceEndpoints marketplace;
  AccessSettings access;
  // history_days, read beside the record and never part of it: records older than this many days
  // are removed; 0 keeps them whatever their age (the cap per book still applies).
  int64_t historyDays = kDefaultHistoryDays;
  // callback_retry: how many more times a callback that failed or was refused is tried, from an
  // outbox that survives a restart; 0 (absent): each price is posted once, by the cycle itself.
  int64_t callbackRetry = 0;
  // reprice_after_hours: a priced book whose price is older than this waits again, after every
  // book without a price; 0 (absent): a priced book is never searched again.
  double repriceAfterHours = 0;
  // reprice_adaptive (only with reprice_after_hours): each priced book is due again at a time of
  // its own, sooner when its price moved, later the longer it stays; false (absent): every priced
  // book is due repriceAfterHours after its last price.
  bool repriceAdaptive = false;
  // max_drop_percent, max_rise_percent, outlier_percent.
  PriceGuards guards;
  // register_updates: a registration whose out_id and user_id match exactly one book updates that
  // book (which waits again, keeping its price) instead of adding a row; false (absent): every
  // registration adds a row.
  bool registerUpdates = false;
  AlertSettings alerts;
  // token_rest_minutes: a token the marketplace refused twice in a row is left out of the rotation
  // for this long, doubling while the refusals go on (at most 8 times this); 0 (absent): a refused
  // token is used again at its next turn.
  double tokenRestMinutes = 0;
  // search_concurrency (1 to 16): how many searches may be in flight at once, each with a token of
  // its own, each token spaced by api_rate_limit from its own last search; 0 (absent): one search at
  // a time, api_rate_limit apart whatever the token.
  int64_t searchConcurrency = 0;
};

// Reads and parses the file. Errors: the reading error, or the YAML error naming the line.
Result<std::shared_ptr<const Config>> Load(const std::string& path);
// Same rules, also returning every optional setting of the service's own (Loaded): the marketplace
// mapping, the access settings, the history, delivery, repricing, guard, registration and alert
// settings.
Result<Loaded> LoadAll(const std::string& path);
// Parses YAML text (Load without the file read); exposed for tests and fuzzing.
Result<Loaded> Parse(const std::string& text);

// The process-wide current configuration, behind a reader-writer lock.
void SetGlobal(std::shared_ptr<const Config> cfg);
std::shared_ptr<const Config> GetGlobal();  // nullptr before the first SetGlobal

}  // namespace pricing::config
