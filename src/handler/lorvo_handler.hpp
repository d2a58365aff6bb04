#pragma once

#include "net/http_message.hpp"
#include "service/marketplace.hpp"

namespace pricing::handler {

// "/api/lorvo/login": turns a marketplace user name and password into a session token and the
// user's profile. Stores nothing and logs nothing (the password must never reach the log). The
// marketplace is not owned: its owner keeps it alive longer than the handler.
class LorvoHandler {
 public:
  explicit LorvoHandler(service::Marketplace& marketplace) : marketplace_(marketplace) {}
  void LorvoLogin(const net::Request& req, net::Response& res) const;

 private:
  service::Marketplace& marketplace_;
};

}  // namespace pricing::handler
