#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/thread_annotations.hpp"
#include "config/config.hpp"
#include "net/outbound.hpp"
#include "service/alert_message.hpp"
#include "service/attention.hpp"

namespace pricing::service {

// Which attention items deserve a message: one when an item appears (not while it stays), at most
// one per kind per quiet period, and one "resolved" when an item that was announced goes. Pure:
// the caller gives the time. Not thread-safe; the sender's thread alone uses it.
class AlertTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit AlertTracker(std::chrono::steady_clock::duration quiet) : quiet_(quiet) {}

  struct Event {
    AttentionItem item;
    bool resolved = false;
  };
  // The messages owed now that the list reads `items`.
  std::vector<Event> update(const std::vector<AttentionItem>& items, TimePoint now);

  // An item's identity: its kind, and the token or book it is about.
  static std::string identity(const AttentionItem& item);

 private:
  struct Active {
    AttentionItem item;
    bool announced = false;
  };
  std::chrono::steady_clock::duration quiet_;
  std::map<std::string, Active> active_;
  std::map<std::string, TimePoint> lastSent_;  // by kind
};

// Sends the attention list's changes to the seller's robots from a thread of its own: it reads the
// list at start, every `period` and whenever poked, and posts each message to every webhook, with
// a few tries on a failure (never on a refusal). Pricing never waits for it. Thread-safe.
class AlertSender {
 public:
  using ReadItems = std::function<Result<std::vector<AttentionItem>>()>;
  using Post = std::function<net::OutboundResult(const net::OutboundRequest&)>;

  struct Options {
    std::chrono::steady_clock::duration period = std::chrono::seconds(15);
    // The waits before the second and later tries.
    std::vector<std::chrono::steady_clock::duration> backOff = {std::chrono::seconds(5), std::chrono::seconds(30)};
    std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
  };

  AlertSender(config::AlertSettings settings, ReadItems read, Post post, Options options);
  ~AlertSender() { stop(); }
  AlertSender(const AlertSender&) = delete;
  AlertSender& operator=(const AlertSender&) = delete;

  void start();
  // Asks the thread to look at the list now (after a pricing step); returns at once.
  void poke();
  // Cuts short any wait and joins the thread; a post in flight ends through its cancel token.
  void stop();

  // One message to every webhook, now, from the caller's thread, one try each: what each answered.
  // A stop cuts the posts short.
  struct TestResult {
    std::string webhook;  // masked
    std::string kind;
    AlertAnswer answer;
  };
  std::vector<TestResult> sendTest();

  // The webhooks that keep failing, for the attention list.
  std::vector<FailingWebhook> failing() const;

  // One look at the list and the messages it owes; what the thread does each time (exposed for tests).
  void checkOnce(std::stop_token stop = {});

 private:
  AlertAnswer deliver(const config::AlertWebhook& hook, const AttentionItem& item, bool resolved, std::stop_token stop);
  AlertAnswer postOnce(const config::AlertWebhook& hook, const AttentionItem& item, bool resolved, std::stop_token stop);
  void run(std::stop_token stop);
  // Sleeps for d unless a stop comes first (or a poke, when `pokeEnds`).
  void waitFor(std::chrono::steady_clock::duration d, std::stop_token stop, bool pokeEnds);

  const config::AlertSettings settings_;
  const ReadItems read_;
  const Post post_;
  const Options options_;
  AlertTracker tracker_;  // used by checkOnce's caller alone (the thread, or a test)

  Mutex wakeMu_;
  CondVar wake_;
  bool poked_ GUARDED_BY(wakeMu_) = false;
  mutable Mutex failMu_;
  std::map<size_t, FailingWebhook> failing_ GUARDED_BY(failMu_);  // by webhook index
  std::stop_source stop_;
  std::jthread thread_;
};

}  // namespace pricing::service
