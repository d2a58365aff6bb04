#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/thread_annotations.hpp"
#include "repository/attempt_repository.hpp"
#include "repository/outbox_repository.hpp"
#include "service/callback_report.hpp"
#include "service/marketplace.hpp"

namespace pricing::service {

// How long after its k-th failed try (k = 1, 2, ...) a callback is tried again: 30 s × 2^(k-1),
// at most an hour.
std::chrono::milliseconds retryDelay(int64_t failedTries);

// Price callbacks delivered from a table that survives a restart, on a thread of their own, so a
// slow or hung shop never holds the pricing cycle. A callback that fails or is refused is tried
// again, up to `retries` more times, then given up; a newer price of a book replaces its pending
// one. Each try is written into the price's decision record. Used only with callback_retry set.
class CallbackOutbox {
 public:
  CallbackOutbox(const repository::OutboxRepository& outbox, const repository::AttemptRepository* records,
                 Shop& shop, std::string callbackURL, int64_t retries,
                 std::function<int64_t()> nowMs = defaultNowMs);
  ~CallbackOutbox();  // stops the thread
  CallbackOutbox(const CallbackOutbox&) = delete;
  CallbackOutbox& operator=(const CallbackOutbox&) = delete;

  // Makes every queued callback due now (the shop may have come back while the service was down)
  // and starts the delivery thread.
  void start();
  // Asks the thread to end: no try starts after it, and one cut short by the marketplace's cancel
  // is not counted. Returns at once.
  void requestStop() EXCLUDES(wakeMu_);
  // requestStop, then joins the thread.
  void stop() EXCLUDES(wakeMu_);

  // Queues a book's price for delivery now, replacing the pending one; the replaced price's record
  // says so. Error: the outbox could not be written ("回调队列操作失败: %w").
  Status enqueue(int64_t goodsId, std::optional<int64_t> attemptId, const CallbackValues& values);
  // Delivers every item due now, one after another; returns how many were tried. The thread's
  // work, callable from tests without the thread.
  int deliverDue();
  // Posts `values` now, one try, between the thread's tries (the shop never gets two of ours at
  // once), and on delivery removes the same price from the outbox. `dropped`, when given, is asked
  // once the try in flight is done (with the send lock held: it must be quick): true sends nothing
  // and returns nullopt.
  std::optional<Result<int>> sendNow(int64_t goodsId, const CallbackValues& values,
                                     const std::function<bool()>& dropped = {}) EXCLUDES(sendMu_);

  static int64_t defaultNowMs();

 private:
  void run(std::stop_token stop) EXCLUDES(wakeMu_);
  // One try of an item taken from the outbox, with its log lines and its record.
  void attempt(const repository::OutboxItem& item) EXCLUDES(sendMu_);

  const repository::OutboxRepository& outbox_;
  const repository::AttemptRepository* records_;
  Shop& shop_;
  std::string callbackURL_;
  int64_t retries_;
  std::function<int64_t()> nowMs_;

  Mutex sendMu_;  // one callback of ours in flight at a time
  Mutex wakeMu_;
  CondVar wake_;
  bool queued_ GUARDED_BY(wakeMu_) = false;  // an item was queued since the thread last looked
  std::stop_source stop_;
  std::jthread thread_;
};

}  // namespace pricing::service
