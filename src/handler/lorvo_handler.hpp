#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"
#include "net/http_message.hpp"

namespace pricing::handler {

// The marketplace profile returned by a login; Token is set by the handler.
struct UserInfo {
  int64_t UserID = 0;
  std::string Nickname;
  std::string Mobile;
  std::string Token;
};

// "/api/lorvo/login": turns a marketplace user name and password into a session token and the
// user's profile. Stores nothing and logs nothing (the password must never reach the log).
class LorvoHandler {
 public:
  explicit LorvoHandler(config::MarketplaceEndpoints hosts) : hosts_(std::move(hosts)) {}
  void LorvoLogin(const net::Request& req, net::Response& res) const;

 private:
  config::MarketplaceEndpoints hosts_;
};

// The session token from the PHPSESSID cookie of a successful login, or the failure's text.
Result<std::string> outLorvoLogin(const config::MarketplaceEndpoints& hosts, const std::string& username,
                                  const std::string& password);
// The profile for a token (Token left empty), or the failure's text.
Result<UserInfo> outLorvoGetUserInfo(const config::MarketplaceEndpoints& hosts, const std::string& token);

// The pieces of the login answer that decide its outcome (exposed for tests).
Result<std::string> interpretLoginAnswer(const config::MarketplaceEndpoints& hosts, const std::string& firstSetCookie,
                                         bool hasSetCookie, const std::string& body);
Result<UserInfo> decodeUserInfo(std::string_view body);

}  // namespace pricing::handler
