#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "net/http_message.hpp"

namespace pricing::handler {

// The two price-settings routes. Both hold mu from their start (a set parses its body first) to
// the end of their reply, so a get never shows half of a set.
class ConfigHandler {
 public:
  explicit ConfigHandler(std::string configPath) : configPath(std::move(configPath)) {}
  void GetConfigPrice(const net::Request& req, net::Response& res);
  void SetConfigPrice(const net::Request& req, net::Response& res);

 private:
  std::string configPath;
  std::mutex mu;
};

std::shared_ptr<ConfigHandler> NewConfigHandler(std::string configPath);

}  // namespace pricing::handler
