#pragma once

#include <atomic>
#include <cstddef>

namespace pricing::net {

// The bytes of request bodies held in memory at once, across every connection. Each body is
// capped on its own; without a cap on their sum, enough large uploads at the same moment would
// take all the machine's memory.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Bytes taken from a budget, given back when the hold ends (or is reset). Move-only.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { reset(); }

    // Takes `bytes` more from `budget`; false, with nothing taken, when that would pass its limit.
    // A hold draws on one budget only.
    bool grow(BodyBudget& budget, size_t bytes);
    void reset();
    size_t bytes() const { return bytes_; }

   private:
    BodyBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  size_t inUse() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace pricing::net
