#pragma once

#include "config/config.hpp"
#include "net/http_message.hpp"
#include "repository/goods_repository.hpp"

namespace pricing::handler {

// The what-if of a change of margins over many books (service::runWhatIf): what the decision would
// do to each book's price on its newest recorded listings, before the seller changes anything.
class WhatIfHandler {
 public:
  WhatIfHandler(const repository::GoodsRepository& goods, config::PriceGuards guards)
      : goods_(goods), guards_(guards) {}

  // POST /api/goods/whatif, body {"ids":[…]} or {"filter":{"status","q"}} (as the bulk actions
  // take them) and "set": one or more of minPrice, placeholderDownPrice, minShippingFee (finite,
  // 0 or more) and queryIndex (a whole number, as an edit takes it). data: matched, withListings,
  // changed, up, down, held, sumBefore, sumAfter, histogram [{from, to, count}], largest [{id,
  // bookName, current, proposed, changePercent, why}], and with ids notFound (the ids without a
  // book, in the order given). Code 400 names the bad member before anything is read; 500 when the
  // read fails. Nothing is searched, stored or posted.
  void WhatIf(const net::Request& req, net::Response& res) const;

 private:
  const repository::GoodsRepository& goods_;
  const config::PriceGuards guards_;  // the guard rails in force, as the cycle has them
};

}  // namespace pricing::handler
