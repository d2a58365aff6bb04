#pragma once

#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "common/thread_annotations.hpp"
#include "repository/review_repository.hpp"
#include "service/pricing_cycle.hpp"

namespace pricing::service {

// The seller's answer to the prices the guard rails held back. Each proposal is taken out of the
// review table in one statement, so two answers about the same book never both act on it.
class PriceReview {
 public:
  enum class Result { applied, notFound };

  PriceReview(PricingParts& parts, const repository::ReviewRepository& review) : parts_(parts), review_(review) {}

  // Applies the book's held price as the cycle would have: the row is updated, the price goes to
  // the shop through the delivery, and the record that proposed it is noted "approved".
  pricing::Result<Result> approve(int64_t goodsId) const;
  // Drops the book's held price and treats that cycle's search as failed: a book with a price keeps
  // it (one failure counted; it comes up again at its next repricing), one without gets the new
  // price when one is set, else one failure counted. The record is noted "rejected".
  pricing::Result<Result> reject(int64_t goodsId) const;

 private:
  PricingParts& parts_;
  const repository::ReviewRepository& review_;
};

}  // namespace pricing::service
