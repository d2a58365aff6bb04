#pragma once

#include "net/http_message.hpp"
#include "repository/goods_repository.hpp"
#include "repository/stock_actions.hpp"

namespace pricing::handler {

// The seller's actions on stored books, beside the registration route. Each action but the single
// forms ({"id":N}) takes "ids" or the list's "filter", and "dryRun": true answers {"matched": N,
// "ids": [the first 20]} (and "notFound": the ids given that have no book) without changing
// anything. The action itself runs in one transaction and answers {"matched": N} and, when ids were
// given, "results": [{"id", "result"}] in the order given, an unknown id's result "notFound".
// Code 400 names the bad member before anything changes, 500 when the store fails.
class GoodsActionHandler {
 public:
  GoodsActionHandler(const repository::GoodsRepository& goods, const repository::StockActions& actions)
      : goods_(goods), actions_(actions) {}

  // POST "/api/goods/requeue", body {"id":N}: the book is searched and priced again at the next
  // tick, before any other; a priced book keeps its price until a new one is found (a failed search
  // keeps it). data {"id", "finalPrice": the price it keeps or null, "keepsPrice"}.
  // Code 404 for an unknown id, 400 for a bad body, 500 when the store fails. With "ids" or
  // "filter" instead: the bulk form (result "requeued").
  void Requeue(const net::Request& req, net::Response& res) const;
  // POST "/api/goods/update", body {"id":N, members...} (see goodsChanges; "requeue": true also
  // requeues it): data {"id", "changed": [members whose value changed], "requeued"}; code 404 for an
  // unknown id. With "ids" or "filter" instead of "id": the same members for every book (result
  // "updated", or "unchanged" for a book that had every value). The log says what changed in each
  // book.
  void Update(const net::Request& req, net::Response& res) const;
  // POST "/api/goods/pause" (result "paused"), "/api/goods/resume" ("resumed"), "/api/goods/delete"
  // ("deleted").
  void Pause(const net::Request& req, net::Response& res) const;
  void Resume(const net::Request& req, net::Response& res) const;
  void Delete(const net::Request& req, net::Response& res) const;

 private:
  const repository::GoodsRepository& goods_;
  const repository::StockActions& actions_;
};

}  // namespace pricing::handler
