/*
 * Keeps price callbacks moving from the stored outbox to the shop. enqueue writes an item and
 * wakes the thread; run calls deliverDue, which hands due items one by one to attempt, and attempt
 * posts, then removes or reschedules the item and notes the outcome in its record. sendNow posts
 * from its caller's thread and takes turns with attempt through sendMu_. wakeMu_ guards only the
 * wake-up flag. A stop request is final: a thread started after it ends at once.
 */
#include "service/callback_outbox.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "model/pricing_attempt.hpp"
#include "net/logger.hpp"

namespace pricing::service {

namespace {

constexpr auto kFirstDelay = std::chrono::seconds(30);
constexpr auto kLongestDelay = std::chrono::hours(1);
// How long the thread sleeps at most between looks at the outbox, when nothing wakes it: a try
// whose outbox write failed is looked at again after this.
constexpr auto kLongestSleep = std::chrono::seconds(60);
constexpr auto kShortestSleep = std::chrono::milliseconds(200);

std::string product(const CallbackValues& v) {
  return "product_id=" + net::logSafe(v.productID) + ", user_id=" + net::logSafe(v.userID) +
         ", sale_price=" + std::to_string(v.salePrice) + ", cost=" + std::to_string(v.cost);
}

}  // namespace

// Doubles from the first delay: 3 failed tries give 30, 60, then 120 s. The eighth would give 3840
// s and is cut to 3600. The loop ends once the limit is reached, so a large count cannot overflow.
std::chrono::milliseconds retryDelay(int64_t failedTries) {
  std::chrono::milliseconds d = kFirstDelay;
  for (int64_t k = 1; k < failedTries && d < kLongestDelay; ++k) d *= 2;
  return std::min<std::chrono::milliseconds>(d, kLongestDelay);
}

// Wall-clock time, not steady: due times are stored and must still mean something after a restart.
int64_t CallbackOutbox::defaultNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CallbackOutbox::CallbackOutbox(const repository::OutboxRepository& outbox, const repository::AttemptRepository* records,
                               Shop& shop, std::string callbackURL, int64_t retries,
                               std::function<int64_t()> nowMs)
    : outbox_(outbox),
      records_(records),
      shop_(shop),
      callbackURL_(std::move(callbackURL)),
      retries_(retries),
      nowMs_(std::move(nowMs)) {}

// The explicit stop is needed: jthread's own destructor signals its own stop source, while run
// watches stop_, so the join would never return.
CallbackOutbox::~CallbackOutbox() { stop(); }

void CallbackOutbox::start() {
  // A failure is only logged: the thread starts anyway and works from the due times already
  // stored.
  if (auto st = outbox_.dueAll(nowMs_()); !st) net::logLine("回调队列读取失败: " + net::logSafe(st.error().message()));
  thread_ = std::jthread([this] { run(stop_.get_token()); });
}

void CallbackOutbox::requestStop() {
  stop_.request_stop();
  // stop_ is not guarded by wakeMu_. Taking the lock before notifying means the thread either sees
  // the stop in its check or is already waiting; otherwise the wake could fall between the two and
  // be lost until the sleep ends.
  MutexLock lock(wakeMu_);
  wake_.notifyAll();
}

void CallbackOutbox::stop() {
  requestStop();
  if (thread_.joinable()) thread_.join();
}

Status CallbackOutbox::enqueue(int64_t goodsId, std::optional<int64_t> attemptId, const CallbackValues& values) {
  repository::OutboxItem item{.goodsId = goodsId,
                              .attemptId = attemptId,
                              .outId = values.productID,
                              .userId = values.userID,
                              .salePrice = values.salePrice,
                              .cost = values.cost};
  auto replaced = outbox_.put(item, nowMs_());
  if (!replaced) return std::unexpected(replaced.error());
  if (*replaced && records_) {
    // Only logged, because the new price is already queued: an error returned here would make
    // OutboxDelivery post it a second time.
    if (auto st = records_->noteCallback(**replaced, model::callback::kReplaced, std::nullopt, ""); !st)
      net::logLine("回调记录更新失败: " + net::logSafe(st.error().message()));
  }
  MutexLock lock(wakeMu_);
  // The flag outlasts the notify: if the thread is busy delivering, it finds the flag set before
  // it sleeps and makes another pass.
  queued_ = true;
  wake_.notifyAll();
  return {};
}

int CallbackOutbox::deliverDue() {
  // A try whose outbox update failed leaves its item due: it waits for the next pass.
  std::set<std::pair<int64_t, int64_t>> tried;  // goods id, seq
  while (!stop_.stop_requested()) {
    // Read afresh with the current time in each round, so items queued or fallen due during a slow
    // post join this pass.
    auto next = outbox_.nextDue(nowMs_());
    if (!next) {
      net::logLine("回调队列读取失败: " + net::logSafe(next.error().message()));
      break;
    }
    if (!*next || !tried.emplace((*next)->goodsId, (*next)->seq).second) break;
    attempt(**next);
  }
  return static_cast<int>(tried.size());
}

void CallbackOutbox::attempt(const repository::OutboxItem& item) {
  const CallbackValues values{
      .productID = item.outId, .userID = item.userId, .salePrice = item.salePrice, .cost = item.cost};
  Result<int> sent = pricing::fail("");
  {
    // Held for the post alone, so a waiting sendNow is not kept back by the outbox and record
    // writes below.
    MutexLock lock(sendMu_);
    sent = shop_.sendCallback(callbackURL_, values);
  }
  // Cut short by the shutdown: not a try; the next start tries again.
  if (stop_.stop_requested() && !sent) return;
  // item.tries counts the failed tries before this one, so this is the number of the current try,
  // starting at 1.
  const int64_t tries = item.tries + 1;
  // Each try is logged, and judged, as every callback is (a 2xx answer).
  (void)reportCallback(values, sent);
  const bool ok = sent && delivered(*sent);
  const std::string why = sent ? "状态码 " + std::to_string(*sent) : sent.error().message();
  const char* state = model::callback::kSent;
  Status st;
  if (ok) {
    if (tries > 1) net::logLine("回调重试成功(第" + std::to_string(tries) + "次): " + product(values));
    // The seq names the item that was posted: enqueue does not take sendMu_, so a newer price may
    // have been queued during the post.
    st = outbox_.remove(item.goodsId, item.seq);
  } else if (tries > retries_) {
    // With retries_ at 3, failed tries 1 to 3 are rescheduled and the fourth ends here; with 0,
    // the first failure does.
    state = model::callback::kGivenUp;
    net::logLine("回调已放弃(共" + std::to_string(tries) + "次): " + product(values) + ", 原因: " + net::logSafe(why));
    st = outbox_.remove(item.goodsId, item.seq);
  } else {
    state = model::callback::kPending;
    auto delay = retryDelay(tries);
    net::logLine("回调将重试(第" + std::to_string(tries) + "次失败, " + std::to_string(delay.count() / 1000) +
                 "秒后): " + product(values) + ", 原因: " + net::logSafe(why));
    // The delay runs from the end of the post, not from the old due time, so a slow answer does
    // not shorten it.
    st = outbox_.retryLater(item.goodsId, item.seq, tries, nowMs_() + delay.count());
  }
  if (!st) net::logLine("回调队列更新失败: " + net::logSafe(st.error().message()));
  if (item.attemptId && records_) {
    std::optional<int64_t> status;
    if (sent) status = *sent;
    // A refused second try is noted as "try 2: 状态码 500"; a delivery clears the note.
    const std::string note = ok ? "" : "try " + std::to_string(tries) + ": " + why;
    if (auto noted = records_->noteCallback(*item.attemptId, state, status, note); !noted)
      net::logLine("回调记录更新失败: " + net::logSafe(noted.error().message()));
  }
}

std::optional<Result<int>> CallbackOutbox::sendNow(int64_t goodsId, const CallbackValues& values,
                                                   const std::function<bool()>& dropped) {
  Result<int> sent = pricing::fail("");
  {
    MutexLock lock(sendMu_);
    if (dropped && dropped()) return std::nullopt;
    sent = shop_.sendCallback(callbackURL_, values);
  }
  if (sent && delivered(*sent)) {
    // Matched by price and cost, as no seq is known here: a different price pending for the book
    // stays queued. A failed post leaves the outbox untouched, its count of tries included.
    if (auto st = outbox_.removeDelivered(goodsId, values.salePrice, values.cost); !st)
      net::logLine("回调队列更新失败: " + net::logSafe(st.error().message()));
  }
  return sent;
}

void CallbackOutbox::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    deliverDue();
    auto earliest = outbox_.earliest();
    // Also the sleep when the outbox is empty or cannot be read. An item due in 10 s shortens it
    // to 10 s, one due in an hour leaves it at 60 s, and one overdue gives a negative wait, raised
    // to 200 ms.
    auto sleep = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestSleep);
    // At least a moment: an item left due by a failed update is not tried in a tight loop (a newly
    // queued one wakes the thread at once).
    if (earliest && *earliest)
      sleep = std::clamp(std::chrono::milliseconds(**earliest - nowMs_()), std::chrono::milliseconds(kShortestSleep),
                         sleep);
    const auto until = std::chrono::steady_clock::now() + sleep;
    MutexLock lock(wakeMu_);
    // A wake with neither condition met waits again for the same deadline.
    while (!queued_ && !stop.stop_requested() && wake_.waitUntil(lock, until)) {
    }
    // Cleared under the lock and before the next pass: an item queued from here on sets it again,
    // whereas clearing after the pass could lose one.
    queued_ = false;
  }
}

}  // namespace pricing::service
