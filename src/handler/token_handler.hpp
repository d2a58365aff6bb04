#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/http_message.hpp"
#include "repository/token_repository.hpp"

namespace pricing::handler {

// The five token-pool routes; a thin layer over TokenRepository. Holds no state of its own.
class TokenHandler {
 public:
  explicit TokenHandler(const repository::TokenRepository& tokenRepo) : tokenRepo_(tokenRepo) {}
  void BatchAddTokens(const net::Request& req, net::Response& res) const;
  void GetAllTokens(const net::Request& req, net::Response& res) const;
  void DeleteToken(const net::Request& req, net::Response& res) const;
  void UpdateToken(const net::Request& req, net::Response& res) const;
  void GetEnabledTokens(const net::Request& req, net::Response& res) const;
  // The two list reads in the form that never waits, for the network thread: false, with res
  // untouched, when the database is busy with another call (the plain read then runs on a worker).
  bool tryGetAllTokens(const net::Request& req, net::Response& res) const;
  bool tryGetEnabledTokens(const net::Request& req, net::Response& res) const;

 private:
  const repository::TokenRepository& tokenRepo_;
};

inline TokenHandler NewTokenHandler(const repository::TokenRepository& tokenRepo) { return TokenHandler(tokenRepo); }

// One entry of a BatchAddTokens body; either text may be empty.
struct TokenInput {
  std::string Username;
  std::string Token;
};

// The body's first JSON value as a list of TokenInput: an array (or null) of objects (or nulls)
// whose username and token are strings (or null). Anything after the first value is not read. A
// null body value gives an empty list; a null item gives an entry with both texts empty.
Result<std::vector<TokenInput>> decodeTokenInputs(std::string_view body);

}  // namespace pricing::handler
