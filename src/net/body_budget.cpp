/*
 * Counts bytes against a shared limit through one atomic total: grow() adds by compare-and-swap,
 * reset() subtracts what the hold took, and move assignment hands that share over.
 */
#include "net/body_budget.hpp"

#include <utility>

namespace pricing::net {

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyBudget::Hold::grow(BodyBudget& budget, size_t bytes) {
  if (budget_ != nullptr && budget_ != &budget) return false;
  size_t used = budget.used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the limit avoids overflow in the sum: limit 100, used 90, bytes 20 gives 90
    // > 80, refused.
    if (bytes > budget.limit_ || used > budget.limit_ - bytes) return false;
  } while (!budget.used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  budget_ = &budget;
  bytes_ += bytes;
  return true;
}

void BodyBudget::Hold::reset() {
  if (budget_ != nullptr && bytes_ != 0) budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
}

}  // namespace pricing::net
