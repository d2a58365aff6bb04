#include "service/alert_sender.hpp"

#include <set>

#include "net/logger.hpp"
#include "service/attempt_record.hpp"

namespace pricing::service {

std::string AlertTracker::identity(const AttentionItem& item) {
  for (const auto& fig : item.figures)
    if ((fig.name == "tokenId" || fig.name == "goodsId") && fig.number)
      return item.kind + "#" + std::to_string(static_cast<int64_t>(*fig.number));
  return item.kind;
}

std::vector<AlertTracker::Event> AlertTracker::update(const std::vector<AttentionItem>& items, TimePoint now) {
  std::vector<Event> events;
  std::set<std::string> present;
  for (const auto& item : items) {
    const std::string id = identity(item);
    present.insert(id);
    auto [it, appeared] = active_.try_emplace(id, Active{item, false});
    if (!appeared) {
      it->second.item = item;  // the figures change while the cause stays: the resolved line uses the last
      // One that appeared within its kind's quiet period is told once that period is over, if it
      // is still there: a second dead token must not go unannounced for as long as it stays dead.
      if (it->second.announced) continue;
    }
    auto last = lastSent_.find(item.kind);
    if (last != lastSent_.end() && now - last->second < quiet_) continue;
    lastSent_[item.kind] = now;
    it->second.announced = true;
    events.push_back({item, false});
  }
  for (auto it = active_.begin(); it != active_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    if (it->second.announced) events.push_back({std::move(it->second.item), true});
    it = active_.erase(it);
  }
  return events;
}

AlertSender::AlertSender(config::AlertSettings settings, ReadItems read, Post post, Options options)
    : settings_(std::move(settings)), read_(std::move(read)), post_(std::move(post)), options_(std::move(options)),
      tracker_(std::chrono::minutes(settings_.quietMinutes)) {}

void AlertSender::start() {
  thread_ = std::jthread([this] { run(stop_.get_token()); });
}

void AlertSender::poke() {
  MutexLock lock(wakeMu_);
  poked_ = true;
  wake_.notifyAll();
}

void AlertSender::stop() {
  {
    // Under the lock, so that a thread about to wait cannot miss it.
    MutexLock lock(wakeMu_);
    stop_.request_stop();
    wake_.notifyAll();
  }
  if (thread_.joinable()) thread_.join();
}

void AlertSender::waitFor(std::chrono::steady_clock::duration d, std::stop_token stop, bool pokeEnds) {
  const auto until = std::chrono::steady_clock::now() + d;
  MutexLock lock(wakeMu_);
  while (!(pokeEnds && poked_) && !stop.stop_requested() && wake_.waitUntil(lock, until)) {
  }
  if (pokeEnds) poked_ = false;
}

void AlertSender::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    checkOnce(stop);
    waitFor(options_.period, stop, true);
  }
}

void AlertSender::checkOnce(std::stop_token stop) {
  auto items = read_();
  if (!items) {
    // The list cannot be read now (the database is busy or failing, which the list shows itself
    // once it can): the next look tries again, and nothing is taken as resolved meanwhile.
    net::logLine("告警检查失败: " + net::logSafe(items.error().message()));
    return;
  }
  // A webhook that fails is on the list; telling the same robots again would only add to it.
  std::erase_if(*items, [](const AttentionItem& it) { return it.kind == "alert_failing"; });
  for (const auto& event : tracker_.update(*items, std::chrono::steady_clock::now())) {
    for (const auto& hook : settings_.webhooks) {
      if (stop.stop_requested()) return;
      deliver(hook, event.item, event.resolved, stop);
    }
  }
}

AlertAnswer AlertSender::postOnce(const config::AlertWebhook& hook, const AttentionItem& item, bool resolved,
                                  std::stop_token stop) {
  const auto nowMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.wallClock().time_since_epoch()).count();
  AlertPost post = alertPost(hook, item, resolved, nowMillis);
  net::OutboundRequest request;
  request.method = "POST";
  request.url = std::move(post.url);
  request.jsonBody = std::move(post.body);
  request.connectTimeout = std::chrono::seconds(10);
  request.deadline = std::chrono::seconds(15);
  request.bodyLimit = 64 * 1024;  // a robot answers with a line of JSON
  request.overLimit = net::OverLimit::StopReading;
  request.cancel = stop;
  AlertAnswer answer = readAlertAnswer(hook.kind, post_(request));
  // Transport errors quote the address, key and all: show it masked like everywhere else.
  const std::string masked = maskWebhook(hook.url);
  for (const std::string& whole : {request.url, net::normaliseUrl(request.url).url.value_or(request.url)}) {
    for (size_t at; !whole.empty() && (at = answer.detail.find(whole)) != std::string::npos;)
      answer.detail.replace(at, whole.size(), masked);
  }
  return answer;
}

AlertAnswer AlertSender::deliver(const config::AlertWebhook& hook, const AttentionItem& item, bool resolved,
                                 std::stop_token stop) {
  const size_t index = static_cast<size_t>(&hook - settings_.webhooks.data());
  AlertAnswer answer;
  for (size_t attempt = 0;; ++attempt) {
    answer = postOnce(hook, item, resolved, stop);
    if (!answer.retry() || attempt >= options_.backOff.size() || stop.stop_requested()) break;
    // Only a stop ends the wait early: a poke must not shorten a back-off.
    waitFor(options_.backOff[attempt], stop, false);
  }
  const std::string masked = maskWebhook(hook.url);
  MutexLock lock(failMu_);
  if (answer.outcome == AlertOutcome::Sent) {
    if (failing_.erase(index)) net::logLine("告警已恢复发送: " + masked);
    return answer;
  }
  net::logLine("告警发送失败 (" + masked + "): " + net::logSafe(answer.detail));
  auto [it, fresh] = failing_.try_emplace(index);
  if (fresh) it->second.since = utcMillisText(options_.wallClock());
  it->second.webhook = masked;
  it->second.kind = hook.kind;
  it->second.detail = answer.detail;
  return answer;
}

std::vector<AlertSender::TestResult> AlertSender::sendTest() {
  std::vector<TestResult> out;
  const AttentionItem item = testAlertItem();
  for (const auto& hook : settings_.webhooks)
    out.push_back({maskWebhook(hook.url), hook.kind, postOnce(hook, item, false, stop_.get_token())});
  return out;
}

std::vector<FailingWebhook> AlertSender::failing() const {
  MutexLock lock(failMu_);
  std::vector<FailingWebhook> out;
  for (const auto& [index, f] : failing_) out.push_back(f);
  return out;
}

}  // namespace pricing::service
