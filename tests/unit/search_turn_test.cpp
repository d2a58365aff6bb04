#include "service/search_turn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.hpp"

namespace pricing::service {
namespace {

using namespace std::chrono_literals;
using Party = SearchTurn::Party;

// The order in which parties got the turn.
class Order {
 public:
  void note(const std::string& name) {
    std::lock_guard lock(mu_);
    names_ += names_.empty() ? name : " " + name;
  }
  std::string names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::string names_;
};

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return pred();
}

// A party asking for the turn on a thread of its own: once it has the turn it notes its name and
// holds the turn until let go. A preview that is refused notes why and ends.
class Asker {
 public:
  Asker(SearchTurn& turn, Party party, std::string name, Order& order, std::function<bool()> abandon = {})
      : thread_([this, &turn, party, name = std::move(name), &order, abandon = std::move(abandon)] {
          if (party == Party::cycle) {
            SearchTurn::Held held = turn.forCycle();
            order.note(name);
            holding_.pass();
          } else if (auto held = turn.forPreview(abandon)) {
            order.note(name);
            holding_.pass();
          } else {
            refusal_ = held.error();
          }
          done_ = true;
        }) {}
  ~Asker() { letGo(); }

  bool holds() { return holding_.arrived(1); }
  void letGo() { holding_.open(); }
  bool ends() { return within(10s, [&] { return done_.load(); }); }
  std::optional<SearchTurn::Refusal> refusal() const { return done_ ? refusal_ : std::nullopt; }

 private:
  testing::Gate holding_;
  std::optional<SearchTurn::Refusal> refusal_;
  std::atomic<bool> done_{false};
  std::jthread thread_;  // last: it starts once the members above exist
};

// When a cycle and a preview both wait, the party that did not have the last turn goes first: a
// preview that has had its turn lets the waiting cycle go before the next preview, however long
// that one has waited, and a cycle lets the waiting preview go before the next cycle.
TEST(SearchTurn, WhenBothWaitThePartyWithoutTheLastTurnGoesFirst) {
  struct Case {
    const char* name;
    Party first;
    const char* order;
  };
  const Case cases[] = {
      {"after a preview's turn", Party::preview, "first cycle preview"},
      {"after a cycle's turn", Party::cycle, "first preview cycle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchTurn turn;
    Order order;
    Asker first(turn, c.first, "first", order);
    ASSERT_TRUE(first.holds());
    // The preview waits before the cycle does.
    Asker preview(turn, Party::preview, "preview", order);
    ASSERT_TRUE(within(10s, [&] { return turn.waiting().preview; }));
    Asker cycle(turn, Party::cycle, "cycle", order);
    ASSERT_TRUE(within(10s, [&] { return turn.waiting().cycles == 1; }));
    first.letGo();
    ASSERT_TRUE(within(10s, [&] { return order.names().size() > std::string("first ").size(); }));
    preview.letGo();
    cycle.letGo();
    ASSERT_TRUE(preview.ends() && cycle.ends());
    EXPECT_EQ(order.names(), c.order);
  }
}

// One preview waits; the next is told so at once instead of waiting behind it. Once the waiting one
// has its turn, another may wait again.
TEST(SearchTurn, OnePreviewWaitsAndTheNextIsRefusedAtOnce) {
  SearchTurn turn;
  Order order;
  Asker cycle(turn, Party::cycle, "cycle", order);
  ASSERT_TRUE(cycle.holds());
  Asker waiting(turn, Party::preview, "waiting", order);
  ASSERT_TRUE(within(10s, [&] { return turn.waiting().preview; }));

  auto refused = std::async(std::launch::async, [&] { return turn.forPreview({}); });
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  auto held = refused.get();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), SearchTurn::Refusal::previewWaiting);

  cycle.letGo();
  ASSERT_TRUE(waiting.holds());
  EXPECT_FALSE(turn.waiting().preview);
  Asker next(turn, Party::preview, "next", order);
  EXPECT_TRUE(within(10s, [&] { return turn.waiting().preview; }));
  waiting.letGo();
  ASSERT_TRUE(next.holds());
  next.letGo();
  EXPECT_EQ(order.names(), "cycle waiting next");
}

// A waiting preview whose caller has gone leaves the line without waiting for the turn, and frees
// the place for the next preview; the cycle behind it is not held up.
TEST(SearchTurn, AWaitingPreviewWhoseCallerLeftGivesUpItsPlace) {
  SearchTurn turn;
  Order order;
  std::atomic<bool> left{false};
  Asker holder(turn, Party::cycle, "holder", order);
  ASSERT_TRUE(holder.holds());
  Asker preview(turn, Party::preview, "preview", order, [&] { return left.load(); });
  Asker cycle(turn, Party::cycle, "cycle", order);
  ASSERT_TRUE(within(10s, [&] { return turn.waiting().preview && turn.waiting().cycles == 1; }));

  left = true;
  ASSERT_TRUE(preview.ends());  // while the holder still has the turn
  EXPECT_EQ(preview.refusal(), SearchTurn::Refusal::abandoned);
  EXPECT_FALSE(turn.waiting().preview);

  holder.letGo();
  ASSERT_TRUE(cycle.holds());
  cycle.letGo();
  EXPECT_EQ(order.names(), "holder cycle");
}

}  // namespace
}  // namespace pricing::service
