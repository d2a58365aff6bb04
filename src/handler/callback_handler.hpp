#pragma once

#include "net/http_message.hpp"
#include "repository/attention_repository.hpp"
#include "service/goods_service.hpp"

namespace pricing::handler {

// The price callback of one book on request.
class CallbackHandler {
 public:
  // recent: where ResendFailed finds the books the shop does not have the price of.
  explicit CallbackHandler(service::GoodsService& engine, const repository::AttentionRepository* recent = nullptr)
      : engine_(engine), recent_(recent) {}

  // POST /api/goods/callback/resend with {"id":N}: posts the book's stored price to the shop now.
  // data: {"callback","callbackStatus","callbackError","salePrice","cost"}; code 200 when the shop
  // took it (2xx), 502 when it refused or could not be reached (the message says which). 400 for a
  // bad body, 404 for an unknown id, 409 when the book has no price yet, no callback_url is set, or
  // another resend of the book is being sent; 499 when the client left before the price went out
  // (nothing is sent; nobody reads it); 500 when the database fails.
  void Resend(const net::Request& req, net::Response& res) const;
  // POST /api/goods/callback/resend-failed with {}: posts again the stored price of every book whose
  // newest callback (among the newest 1,000 records) failed or was given up, one after another, as
  // Resend does. data: {"matched","delivered","failed","skipped"} (skipped: no price any more, or a
  // resend of it already being sent).
  void ResendFailed(const net::Request& req, net::Response& res) const;

 private:
  service::GoodsService& engine_;
  const repository::AttentionRepository* recent_;
};

}  // namespace pricing::handler
