#pragma once

#include "net/http_message.hpp"
#include "service/goods_service.hpp"

namespace pricing::handler {

// The price callback of one book on request.
class CallbackHandler {
 public:
  explicit CallbackHandler(service::GoodsService& engine) : engine_(engine) {}

  // POST /api/goods/callback/resend with {"id":N}: posts the book's stored price to the shop now.
  // data: {"callback","callbackStatus","callbackError","salePrice","cost"}; code 200 when the shop
  // took it (2xx), 502 when it refused or could not be reached (the message says which). 400 for a
  // bad body, 404 for an unknown id, 409 when the book has no price yet, no callback_url is set, or
  // another resend of the book is being sent; 499 when the client left before the price went out
  // (nothing is sent; nobody reads it); 500 when the database fails.
  void Resend(const net::Request& req, net::Response& res) const;

 private:
  service::GoodsService& engine_;
};

}  // namespace pricing::handler
