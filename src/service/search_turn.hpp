#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <utility>

#include "common/thread_annotations.hpp"

namespace pricing::service {

// Who searches the marketplace next. Searches never overlap (beyond the capacity given): a party
// holds the turn from its spacing wait to its search's answer. The pricing cycle and the previews take turns: when both
// wait, the party that did not have the last turn goes first, so previews hold a cycle off for one
// turn at most, whatever their number, and the cycle holds a preview off for one. One preview at a
// time may wait; another is refused at once rather than holding a thread (and its client) in line.
//
// Thread-safe; a Held turn may be released on any thread.
class SearchTurn {
 public:
  enum class Party { cycle, preview };
  // Why a preview got no turn.
  enum class Refusal {
    previewWaiting,  // another preview is waiting already
    abandoned,       // its caller gave up while it waited
  };

  // The turn, held until it is destroyed; moving it hands it on.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
    Held& operator=(Held&& other) noexcept;
    ~Held() { release(); }
    // Gives the turn to the next party now rather than at the end of the scope.
    void release();

   private:
    friend class SearchTurn;
    explicit Held(SearchTurn& turn) : turn_(&turn) {}
    SearchTurn* turn_ = nullptr;
  };

  // Who waits now, as a snapshot.
  struct Waiting {
    int cycles = 0;
    bool preview = false;
  };

  // How often a waiting preview asks its caller whether to go on waiting.
  static constexpr std::chrono::milliseconds kAbandonPoll{50};

  // `capacity` parties may hold a turn at once (each searching with a token of its own).
  explicit SearchTurn(int capacity = 1) : capacity_(capacity < 1 ? 1 : capacity) {}
  SearchTurn(const SearchTurn&) = delete;
  SearchTurn& operator=(const SearchTurn&) = delete;

  // The cycle's turn, once the party searching is done and, when the cycle had the last turn, the
  // waiting preview has had its own.
  Held forCycle() EXCLUDES(mu_);
  // A preview's turn, once the party searching is done and, when a preview had the last turn, a
  // waiting cycle has had its own. Refused at once (previewWaiting) while another preview waits;
  // abandoned when `abandon` (asked every kAbandonPoll while it waits, never with a lock held)
  // returns true.
  std::expected<Held, Refusal> forPreview(const std::function<bool()>& abandon) EXCLUDES(mu_);

  Waiting waiting() const EXCLUDES(mu_);

 private:
  void release() EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar changed_;  // the turn was released, or a waiting preview left
  const int capacity_;
  int held_ GUARDED_BY(mu_) = 0;  // turns held now
  Party last_ GUARDED_BY(mu_) = Party::cycle;  // who had the last turn
  int cyclesWaiting_ GUARDED_BY(mu_) = 0;
  bool previewWaiting_ GUARDED_BY(mu_) = false;
};

}  // namespace pricing::service
