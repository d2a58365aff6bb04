/*
 * Turns one result row into a book by walking its columns left to right with a shared counter, so
 * the reading order must match the column lists in the header. The caller's column set decides
 * where reading stops and whether NULLs are tolerated.
 */
#include "repository/book_row.hpp"

#include <optional>
#include <utility>

namespace pricing::repository {

Result<model::Book> readBook(const database::Row& row, BookColumns columns) {
  const bool lenient = columns == BookColumns::stored;
  model::Book g;
  int col = 0;
  auto text = [&](std::string& out) -> Status {
    // The counter moves before the NULL check, so a skipped column still takes its place and later
    // fields stay aligned.
    const int c = col++;
    if (lenient && row.isNull(c)) return {};
    auto v = row.text(c);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto count = [&](int64_t& out) -> Status {
    const int c = col++;
    if (lenient && row.isNull(c)) return {};
    auto v = row.int64(c);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  auto nullable = [&](std::optional<double>& out) -> Status {
    auto v = row.nullableReal(col++);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  auto margin = [&](std::optional<double>& out) -> Status {
    if (lenient) return nullable(out);
    auto v = row.real(col++);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  // Strict in both modes: a NULL condition is an error, and any nonzero number is true.
  auto flag = [&](bool& out) -> Status {
    auto v = row.int64(col++);
    if (!v) return std::unexpected(v.error());
    out = *v != 0;
    return {};
  };
  // A braced list evaluates its elements left to right, which the shared counter relies on. All
  // the reads run before the loop reports the first error.
  for (Status s : {count(g.id), text(g.isbn), text(g.bookName), text(g.author), text(g.publishing), text(g.outId),
                   text(g.quality), count(g.queryIndex), text(g.userId), nullable(g.price), nullable(g.shippingFee),
                   count(g.failCount), margin(g.placeholderDownPrice), margin(g.minShippingFee),
                   margin(g.minPrice)}) {
    if (!s) return std::unexpected(s.error());
  }
  // Stops after 15 columns, or 16 with the final price, leaving extra columns to the caller, such
  // as the due number at index 16.
  if (columns == BookColumns::picked) return g;
  if (auto s = nullable(g.finalPrice); !s) return std::unexpected(s.error());
  if (columns == BookColumns::pickedWithPrice) return g;
  for (Status s : {text(g.createdAt), text(g.updatedAt), flag(g.held), flag(g.paused)}) {
    if (!s) return std::unexpected(s.error());
  }
  return g;
}

}  // namespace pricing::repository
