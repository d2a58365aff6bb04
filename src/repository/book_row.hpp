#pragma once

#include <string>

#include "common/error.hpp"
#include "database/db.hpp"
#include "model/book.hpp"

namespace pricing::repository {

// A book's goods_pricing row as the repositories write and read it: the one statement that adds a
// book, and the one reader of a row (see model::Book).

// A new book as a registration stores it. Bound in this order: isbn, book_name, author, publishing,
// out_id, quality, query_index, user_id, placeholder_down_price, min_shipping_fee, min_price (the
// table's column order, query_index before user_id); its failures start with 0.
inline constexpr const char* kInsertBook =
    "INSERT INTO goods_pricing (isbn, book_name, author, publishing, out_id, quality, query_index, user_id, "
    "fail_count, placeholder_down_price, min_shipping_fee, min_price) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)";

inline constexpr const char* kPickColumns =
    "id, isbn, book_name, author, publishing, out_id, quality, query_index, user_id, price, shipping_fee, "
    "fail_count, placeholder_down_price, min_shipping_fee, min_price";

// BookColumns::stored, but for whether the book is held (its condition, or 0) and whether it is
// paused, which follow.
inline const std::string kStoredColumns = std::string(kPickColumns) + ", final_price, created_at, updated_at, ";

// What a statement gives of a book: kPickColumns, as the pick reads them, then (pickedWithPrice)
// final_price, or (stored) final_price, created_at, updated_at, whether it is held and whether it
// is paused.
enum class BookColumns { picked, pickedWithPrice, stored };

// The one reader of a book's row. The pick reads as the cycle always has: a NULL where the service
// never writes one (a text, a count, a margin) is an error that names the column, and the book is
// not priced. The stock's reads show every row: rows written by other programs may hold NULL
// there, which reads as empty, 0 or no amount.
Result<model::Book> readBook(const database::Row& row, BookColumns columns);

}  // namespace pricing::repository
