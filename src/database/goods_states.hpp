#pragma once

#include "database/sql_text.hpp"

namespace pricing::database {

// Where a book stands, each state defined here once as a condition on its goods_pricing row. The
// queue's and the repricing's partial indexes, the triggers that keep goods_stock_count, its
// first fill, the cycle's pick and the stock's filters and counts are all built from these, so a
// new state is defined by one more member here (model::Book::status() says the same in
// C++; a state the stock counts also needs its column in goods_stock_count).
//
// Row is the row a condition reads: "" for the table's own columns (a statement on goods_pricing,
// an index), "new." or "old." in a trigger. Each condition is parenthesised, so it stays one
// condition wherever it is put.
//
// SQLite uses a partial index only for a statement whose WHERE holds the index's WHERE as one of
// its conditions, the same expression whitespace and parentheses aside. A database made by an
// earlier version keeps the indexes and triggers it was made with (every script is IF NOT
// EXISTS): a change to a condition must come with a rebuild of those in existing databases, or
// their cycle and counts scan the whole stock and their counts follow the old condition.
template <SqlText Row>
struct GoodsStates {
  // Waiting: the pricing cycle takes it. No final price, or 0, which counts as none.
  static constexpr auto waiting = "(" + Row + "final_price IS NULL OR " + Row + "final_price = 0)";
  // Priced: every book that is not waiting (goods_stock_count keeps no column of its own for
  // these: they are its total less the waiting).
  static constexpr auto priced = "(" + Row + "final_price IS NOT NULL AND " + Row + "final_price <> 0)";
  // Failing: waiting, with failures counted. A NULL count is no failure.
  static constexpr auto failing = "(" + waiting + " AND " + Row + "fail_count > 0)";
};

using GoodsRow = GoodsStates<"">;          // a statement on goods_pricing, an index
using NewGoodsRow = GoodsStates<"new.">;   // a trigger's row after the change
using OldGoodsRow = GoodsStates<"old.">;   // a trigger's row before the change

}  // namespace pricing::database
