/*
 * Grants up to capacity_ search turns at once and uses last_ to alternate between cycles and
 * previews when both wait. forCycle and forPreview wait on changed_ until the counts under mu_ let
 * them in, then return a Held, whose release lowers held_ and wakes the waiters.
 */
#include "service/search_turn.hpp"

namespace pricing::service {

SearchTurn::Held& SearchTurn::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    turn_ = std::exchange(other.turn_, nullptr);
  }
  return *this;
}

void SearchTurn::Held::release() {
  // turn_ is cleared first, so releasing twice, or destroying a released Held, lowers held_ only
  // once.
  if (SearchTurn* turn = std::exchange(turn_, nullptr)) turn->release();
}

SearchTurn::Held SearchTurn::forCycle() {
  MutexLock lock(mu_);
  // Counted before the wait, so that forPreview sees a cycle in line and lets it go first.
  ++cyclesWaiting_;
  while (held_ >= capacity_ || (previewWaiting_ && last_ == Party::cycle)) changed_.wait(lock);
  --cyclesWaiting_;
  ++held_;
  last_ = Party::cycle;
  return Held(*this);
}

std::expected<SearchTurn::Held, SearchTurn::Refusal> SearchTurn::forPreview(const std::function<bool()>& abandon) {
  MutexLock lock(mu_);
  if (previewWaiting_) return std::unexpected(Refusal::previewWaiting);
  previewWaiting_ = true;
  while (held_ >= capacity_ || (cyclesWaiting_ > 0 && last_ == Party::preview)) {
    changed_.waitUntil(lock, std::chrono::steady_clock::now() + kAbandonPoll);
    // The caller's check may take a lock of its own: never ask it with ours held.
    lock.unlock();
    const bool gaveUp = abandon && abandon();
    lock.lock();
    if (gaveUp) {
      previewWaiting_ = false;
      // A cycle may have been waiting behind this preview.
      changed_.notifyAll();
      return std::unexpected(Refusal::abandoned);
    }
  }
  previewWaiting_ = false;
  ++held_;
  last_ = Party::preview;
  return Held(*this);
}

SearchTurn::Waiting SearchTurn::waiting() const {
  MutexLock lock(mu_);
  return {.cycles = cyclesWaiting_, .preview = previewWaiting_};
}

void SearchTurn::release() {
  MutexLock lock(mu_);
  --held_;
  // Cycles and previews share changed_; waking just one could pick the party that has to yield.
  changed_.notifyAll();
}

}  // namespace pricing::service
