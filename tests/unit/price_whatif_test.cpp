#include "service/price_whatif.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "database/schema.hpp"
#include "repository/attempt_repository.hpp"
#include "repository/config_repository.hpp"
#include "repository/goods_repository.hpp"
#include "repository/review_repository.hpp"
#include "repository/stock_actions.hpp"
#include "repository/token_repository.hpp"
#include "service/goods_service.hpp"
#include "service/marketplace_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"

namespace pricing::service {
namespace {

// The marketplace's answer to every search of an ISBN, as the client reads a 200 answer.
class AnsweringMarketplace : public Marketplace, public Shop {
 public:
  std::map<std::string, std::string> bodies;  // ISBN → answer

  SearchOutcome search(const std::string&, const SearchTerms& terms) override {
    SearchOutcome seen{.url = "https://search.example/",
                       .status = 200,
                       .body = bodies[terms.isbn],
                       .listing = pricing::fail("")};
    SearchVerdict verdict = readSearchAnswer(seen.body, terms.queryIndex);
    seen.listings = std::move(verdict.listings);
    seen.listing = std::move(verdict.listing);
    seen.failure = verdict.failure;
    seen.refusal = std::move(verdict.refusal);
    return seen;
  }
  Result<std::string> login(const std::string&, const std::string&) override { return pricing::fail("no"); }
  Result<UserInfo> profile(const std::string&) override { return pricing::fail("no"); }
  Result<int> sendCallback(const std::string&, const CallbackValues&) override { return 200; }
};

struct Listed {
  double price, shippingFee;
};

// A search answer listing these, in order.
std::string answerListing(const std::vector<Listed>& listed) {
  std::string list;
  for (size_t i = 0; i < listed.size(); ++i) {
    char item[256];
    std::snprintf(item, sizeof item,
                  R"({"title":"书\"%zu\\","isbn":"978","price":%.17g,)"
                  R"("postage":{"shippingList":[{"shippingFee":%.17g}]}})",
                  i + 1, listed[i].price, listed[i].shippingFee);
    list += (i ? "," : "") + std::string(item);
  }
  return R"({"status":1,"errType":"","message":"","systemTime":1,"data":{"itemResponse":{"total":)" +
         std::to_string(listed.size()) + R"(,"list":[)" + list + "]}}}";
}

std::vector<Listed> ascending(int n) {
  std::vector<Listed> out;
  for (int i = 0; i < n; ++i) out.push_back({20.0 + i, 1});
  return out;
}

// The engine as the app builds it, on a fresh database, with the guard rails of the case.
struct Engine {
  explicit Engine(config::PriceGuards g) : guards(g) {
    db.sql(database::kReviewSchemaScript);
    db.sql("INSERT INTO lorvo_token (username, token, is_enable) VALUES ('s', 'tok', 1)");
    goods.holdBooksIn("price_review");
  }
  // The newest record of the book: outcome|final_price|kept_price.
  std::string newestRecord(int64_t id) {
    auto records = attempts.listForGoods(id, 1);
    EXPECT_TRUE(records && records->size() == 1);
    if (!records || records->empty()) return "";
    const model::PricingAttempt& a = records->front();
    auto amount = [](std::optional<double> v) { return v ? formatFixed2(*v) : std::string("NULL"); };
    return a.outcome + "|" + amount(a.finalPrice) + "|" + amount(a.keptPrice);
  }

  config::PriceGuards guards;
  testing::TestDatabase db;
  AnsweringMarketplace market;
  repository::TokenRepository tokens{db.db()};
  repository::GoodsRepository goods{db.db()};
  repository::ConfigRepository settings{db.db()};
  repository::AttemptRepository attempts{db.db()};
  repository::ReviewRepository review{db.db()};
  repository::StockActions actions{db.db()};
  GoodsService svc{0, "", tokens, goods, settings, market, market, {}, {.repository = &attempts},
                   {.guards = guards, .review = guards.any() ? &review : nullptr}};
};

// The what-if of book 1, on the listings as the stock's read gives them.
WhatIfBook readWhatIf(const repository::GoodsRepository& goods, const WhatIfSet& set,
                      const config::PriceGuards& guards) {
  const int64_t ids[] = {1};
  std::optional<WhatIfBook> w;
  EXPECT_TRUE(goods.eachWithListings(ids, [&](const model::Book& book, std::optional<std::string_view> listings) {
    w = whatIfBook(book, set, listings, guards);
  }));
  EXPECT_TRUE(w.has_value());
  return w.value_or(WhatIfBook{});
}

// The what-if's proposal for a book is what the next cycle decides once the set is applied, on the
// same answer: the book is priced by a cycle (its record keeps the listings), the what-if reads that
// record, then the set is written to the book, which is requeued and priced again; both go through
// decide, the what-if on the recorded listings, the cycle on the marketplace's answer.
TEST(WhatIf, ProposesWhatTheCycleDecidesOnceTheSetIsApplied) {
  config::PriceGuards noGuards;
  config::PriceGuards dropGuard;
  dropGuard.maxDropPercent = 30;
  config::PriceGuards outlierGuard;
  outlierGuard.outlierPercent = 50;
  struct Case {
    const char* name;
    config::PriceGuards guards;
    std::vector<Listed> answer;
    int64_t queryIndex;  // the book's own
    WhatIfSet set;
    const char* cycleAfter;  // the second cycle's record: outcome|final_price|kept_price
    bool held;
  };
  const Case cases[] = {
      {"a floor above the listing", noGuards, {{20, 5}}, 1, {.minPrice = 25.5}, "priced|25.50|NULL", false},
      {"a floor below it changes nothing", noGuards, {{20, 5}}, 1, {.minPrice = 1}, "priced|19.50|NULL", false},
      {"both margins", noGuards, {{20, 5}, {30, 0}}, 2, {.placeholderDownPrice = 2.25, .minShippingFee = 3},
       "priced|24.75|NULL", false},
      {"another listing", noGuards, ascending(5), 1, {.queryIndex = 4}, "priced|18.50|NULL", false},
      {"an index past a short answer takes its last", noGuards, ascending(5), 1, {.queryIndex = 9},
       "priced|19.50|NULL", false},
      {"index 0 takes the last of a short answer", noGuards, ascending(3), 1, {.queryIndex = 0},
       "priced|17.50|NULL", false},
      // The search gives the amounts with two decimals: 10.00 + 0.00, where 10.004 + 0.004 would be 10.01.
      {"amounts with more than two decimals", noGuards, {{12.345, 3.455}, {10.004, 0.004}}, 1,
       {.placeholderDownPrice = 0, .minShippingFee = 0, .queryIndex = 2}, "priced|10.00|NULL", false},
      {"the margins eat the price", noGuards, {{20, 5}}, 1, {.minPrice = 0, .placeholderDownPrice = 30},
       "failed|0.00|19.50", false},
      {"a drop beyond the guard is held", dropGuard, {{40, 5}}, 1, {.placeholderDownPrice = 20},
       "held|20.00|NULL", true},
      {"a drop within the guard is not", dropGuard, {{40, 5}}, 1, {.placeholderDownPrice = 10},
       "priced|30.00|NULL", false},
      {"a listing far below the median is held", outlierGuard, {{5, 0}, {30, 1}, {32, 0}, {35, 0}}, 2,
       {.queryIndex = 1}, "held|9.90|NULL", true},
      {"the whole record of a cut answer", noGuards, ascending(25), 1, {.queryIndex = 20}, "priced|34.50|NULL",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(c.guards);
    e.market.bodies["978"] = answerListing(c.answer);
    e.db.sql("INSERT INTO goods_pricing (isbn, book_name, author, publishing, quality, query_index, out_id, user_id, "
             "placeholder_down_price, min_shipping_fee, min_price) VALUES ('978', '书', '', '', '', " +
             std::to_string(c.queryIndex) + ", 'A1', 'u', 0.5, 5, 9.9)");
    testing::LogCapture quiet;
    e.svc.syncGoodsPricing();
    ASSERT_EQ(e.newestRecord(1).substr(0, 7), "priced|") << "the first cycle must price the book";
    const std::optional<double> firstPrice = e.attempts.listForGoods(1, 1)->front().finalPrice;

    const WhatIfBook w = readWhatIf(e.goods, c.set, c.guards);
    EXPECT_TRUE(w.hasListings);
    EXPECT_EQ(w.current, firstPrice);

    const int64_t ids[] = {1};
    repository::GoodsChanges changes;
    changes.minPrice = c.set.minPrice;
    changes.placeholderDownPrice = c.set.placeholderDownPrice;
    changes.minShippingFee = c.set.minShippingFee;
    changes.queryIndex = c.set.queryIndex;
    ASSERT_TRUE(e.actions.update(ids, changes, true));
    e.svc.syncGoodsPricing();
    const std::string after = e.newestRecord(1);
    EXPECT_EQ(after, c.cycleAfter);
    const std::string outcome = after.substr(0, after.find('|'));
    if (outcome == "failed") {
      EXPECT_EQ(w.proposed, std::nullopt) << w.why;
    } else {
      auto records = e.attempts.listForGoods(1, 1);
      ASSERT_TRUE(records && !records->empty());
      EXPECT_EQ(w.proposed, records->front().finalPrice) << w.why;
    }
    EXPECT_EQ(w.held, c.held) << w.why;
  }
}

// A listing the record never kept cannot be weighed: a book whose pick falls past the 20 listings
// of a cut record, or that takes the last of such an answer, has no proposal and says why; so does
// a book no search has found anything for yet.
TEST(WhatIf, NoProposalWhereTheRecordsCannotTell) {
  struct Case {
    const char* name;
    std::optional<std::vector<Listed>> answer;  // nullopt: never searched
    int64_t queryIndex;
    bool hasListings;
    const char* why;
  };
  const Case cases[] = {
      {"an index past the kept listings", ascending(25), 23, true, "记录只存了前20条在售, 没有第23条在售"},
      {"the last of a cut answer", ascending(25), 0, true, "记录只存了前20条在售, 不知道最后一条"},
      {"a book never searched", std::nullopt, 1, false, "没有查询记录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e({});
    e.db.sql("INSERT INTO goods_pricing (isbn, book_name, author, publishing, quality, query_index, out_id, user_id, "
             "placeholder_down_price, min_shipping_fee, min_price, final_price) VALUES ('978', '书', '', '', '', 1, "
             "'A1', 'u', 0.5, 5, 9.9, 12.5)");
    testing::LogCapture quiet;
    if (c.answer) {
      e.market.bodies["978"] = answerListing(*c.answer);
      ASSERT_TRUE(e.goods.Requeue(1));
      e.svc.syncGoodsPricing();
    }
    const WhatIfBook w = readWhatIf(e.goods, {.queryIndex = c.queryIndex}, {});
    EXPECT_EQ(w.hasListings, c.hasListings);
    EXPECT_EQ(w.proposed, std::nullopt);
    EXPECT_TRUE(w.current.has_value());
    EXPECT_EQ(w.why, c.why);
  }
}

WhatIfBook moved(int64_t id, std::optional<double> current, std::optional<double> proposed) {
  return {.id = id, .bookName = "书", .hasListings = true, .current = current, .proposed = proposed, .held = false,
          .why = ""};
}

// Each move falls in one bucket: from its lower edge (inclusive) to the next (exclusive), with a
// bucket of its own for a price left exactly as it is; moves are weighed in hundredths.
TEST(WhatIfTally, HistogramEdges) {
  struct Case {
    double current, proposed;
    std::optional<double> from, to;
  };
  const Case cases[] = {
      {10, 4.99, std::nullopt, -50}, {10, 5, -50, -20},   {10, 8.01, -20, -10},  {10, 8, -20, -10},
      {10, 9, -10, -5},              {10, 9.5, -5, 0},    {10, 9.99, -5, 0},     {10, 10, 0, 0},
      {10.004, 10, 0, 0},            {10, 10.01, 0, 5},   {10, 10.5, 5, 10},     {10, 11, 10, 20},
      {10, 12, 20, 50},              {10, 14.99, 20, 50}, {10, 15, 50, std::nullopt},
  };
  for (const Case& c : cases) {
    WhatIfTally tally;
    tally.add(moved(1, c.current, c.proposed));
    const WhatIfSummary s = std::move(tally).finish();
    ASSERT_EQ(s.histogram.size(), 11u);
    int64_t total = 0;
    for (const WhatIfBucket& b : s.histogram) {
      total += b.count;
      if (b.count) {
        EXPECT_TRUE(b.from == c.from && b.to == c.to) << c.current << "→" << c.proposed;
      }
    }
    EXPECT_EQ(total, 1) << c.current << "→" << c.proposed;
  }
}

// The counts and sums: a book without listings counts only as matched; one without a proposal
// keeps its current price in both sums; a first price changes the sum and counts as changed but
// neither up nor down, and has no place in the histogram.
TEST(WhatIfTally, CountsAndSums) {
  WhatIfTally tally;
  tally.add({.id = 1, .bookName = "", .hasListings = false, .current = 99, .proposed = std::nullopt, .held = false,
             .why = ""});
  tally.add(moved(2, 10.00, 12.50));
  tally.add(moved(3, 20.00, 15.00));
  tally.add(moved(4, 7.77, 7.77));
  tally.add(moved(5, 30.00, std::nullopt));
  tally.add(moved(6, std::nullopt, 8.88));
  WhatIfBook held = moved(7, 40, 20);
  held.held = true;
  tally.add(held);
  const WhatIfSummary s = std::move(tally).finish();
  EXPECT_EQ(s.matched, 7);
  EXPECT_EQ(s.withListings, 6);
  EXPECT_EQ(s.changed, 4);
  EXPECT_EQ(s.up, 1);
  EXPECT_EQ(s.down, 2);
  EXPECT_EQ(s.held, 1);
  EXPECT_EQ(s.sumBefore, 1000 + 2000 + 777 + 3000 + 0 + 4000);
  EXPECT_EQ(s.sumAfter, 1250 + 1500 + 777 + 3000 + 888 + 2000);
  int64_t bucketed = 0;
  for (const WhatIfBucket& b : s.histogram) bucketed += b.count;
  EXPECT_EQ(bucketed, 4);
  std::vector<int64_t> order;
  for (const WhatIfBook& b : s.largest) order.push_back(b.id);
  EXPECT_EQ(order, (std::vector<int64_t>{7, 6, 3, 2}));
}

// However many books move, the 50 largest moves are kept, largest first; of equal moves the
// earlier book.
TEST(WhatIfTally, KeepsTheFiftyLargestMoves) {
  WhatIfTally tally;
  // Books 1..120: book i moves by (i % 60) cents up, so each size but 0 comes twice.
  for (int64_t i = 1; i <= 120; ++i) tally.add(moved(i, 10, 10 + static_cast<double>(i % 60) / 100));
  const WhatIfSummary s = std::move(tally).finish();
  ASSERT_EQ(s.largest.size(), kWhatIfLargest);
  std::vector<int64_t> want;
  for (int64_t size = 59; want.size() < kWhatIfLargest; --size) {
    want.push_back(size);
    if (want.size() < kWhatIfLargest) want.push_back(size + 60);
  }
  std::vector<int64_t> got;
  for (const WhatIfBook& b : s.largest) got.push_back(b.id);
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.changed, 118);
}

}  // namespace
}  // namespace pricing::service
