#pragma once

#include <memory>
#include <string>

#include "common/thread_annotations.hpp"
#include "net/http_message.hpp"
#include "repository/config_repository.hpp"

namespace pricing::handler {

// The two price-settings routes. Both hold mu from their start (a set parses its body first) to
// the end of their reply, so a get never shows half of a set.
class ConfigHandler {
 public:
  ConfigHandler(std::string configPath, const repository::ConfigRepository& configRepo)
      : configPath(std::move(configPath)), configRepo_(configRepo) {}
  void GetConfigPrice(const net::Request& req, net::Response& res);
  void SetConfigPrice(const net::Request& req, net::Response& res);

 private:
  std::string configPath;
  const repository::ConfigRepository& configRepo_;
  // Orders the two routes (a get never shows half of a set). It guards no member: what it keeps
  // together lives in the settings file, the database and the global record.
  Mutex mu;
};

// The handler as start-up makes it, once (the object itself: its lock neither copies nor moves).
inline ConfigHandler NewConfigHandler(std::string configPath, const repository::ConfigRepository& configRepo) {
  return ConfigHandler(std::move(configPath), configRepo);
}

}  // namespace pricing::handler
