#pragma once

#include "net/http_message.hpp"
#include "repository/review_repository.hpp"
#include "service/price_review.hpp"

namespace pricing::handler {

// The prices held back by the guard rails, and the seller's answers to them. Routes exist only
// when a guard rail is set.
class ReviewHandler {
 public:
  ReviewHandler(const repository::ReviewRepository& review, const service::PriceReview& answers)
      : review_(review), answers_(answers) {}

  // GET "/api/goods/review?limit=&after=": the held prices, oldest first (limit 1 to 500, default
  // 100; after: the last seq seen). data {"items": [...], "next": seq or null}.
  void List(const net::Request& req, net::Response& res) const;
  // POST "/api/goods/review/approve" and ".../reject", body {"ids":[N, ...]} (1 to 1000 ids): data
  // {"results": [{"id", "result": "applied" | "notFound"}]}, in the order given. Code 400 for a
  // bad body, before anything changes.
  void Approve(const net::Request& req, net::Response& res) const { answer(req, res, true); }
  void Reject(const net::Request& req, net::Response& res) const { answer(req, res, false); }

 private:
  void answer(const net::Request& req, net::Response& res, bool approve) const;

  const repository::ReviewRepository& review_;
  const service::PriceReview& answers_;
};

}  // namespace pricing::handler
