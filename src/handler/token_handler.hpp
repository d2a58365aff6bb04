#pragma once

#include <memory>

#include "net/http_message.hpp"
#include "repository/token_repository.hpp"

namespace pricing::handler {

// The five token-pool routes; a thin layer over TokenRepository. Holds no state of its own.
class TokenHandler {
 public:
  explicit TokenHandler(std::shared_ptr<repository::TokenRepository> tokenRepo) : tokenRepo_(std::move(tokenRepo)) {}
  void BatchAddTokens(const net::Request& req, net::Response& res) const;
  void GetAllTokens(const net::Request& req, net::Response& res) const;
  void DeleteToken(const net::Request& req, net::Response& res) const;
  void UpdateToken(const net::Request& req, net::Response& res) const;
  void GetEnabledTokens(const net::Request& req, net::Response& res) const;

 private:
  std::shared_ptr<repository::TokenRepository> tokenRepo_;
};

std::shared_ptr<TokenHandler> NewTokenHandler(std::shared_ptr<repository::TokenRepository> tokenRepo);

}  // namespace pricing::handler
