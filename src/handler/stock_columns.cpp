/*
 * Two constant tables pair the stock's column keys and status values with Chinese and English
 * wording, and lookups scan them in order. Header names resolve from either language back to a
 * key, so the import can match translated titles; statuses go from value to words. The query's
 * language is parsed here too.
 */
#include "handler/stock_columns.hpp"

#include <algorithm>
#include <string>

#include "common/text.hpp"
#include "handler/reply.hpp"

namespace pricing::handler {

namespace {

// The titles are the console's own words for the fields (ui/i18n.js, book.*), so that the sheet and
// the book's page say the same.
constexpr StockColumn kColumns[] = {
    {"id", "ID", "ID"},
    {"isbn", "ISBN", "ISBN"},
    {"book_name", "书名", "Title"},
    {"author", "作者", "Author"},
    {"publishing", "出版社", "Publisher"},
    {"out_id", "外部编号", "out_id"},
    {"quality", "品相", "Condition"},
    {"query_index", "参考排位", "Listing position"},
    {"user_id", "用户", "User"},
    {"price", "挂牌价", "Listing price"},
    {"shipping_fee", "运费", "Shipping"},
    {"placeholder_down_price", "占位降价", "Undercut"},
    {"min_shipping_fee", "最低运费", "Min. shipping"},
    {"min_price", "最低书价", "Floor"},
    {"final_price", "最终价格", "Final price"},
    {"fail_count", "失败次数", "Failures"},
    {"created_at", "登记时间", "Registered"},
    {"updated_at", "更新时间", "Updated"},
    {"status", "状态", "Status"},
};

struct StatusWords {
  std::string_view status, zh, en;
};
constexpr StatusWords kStatusWords[] = {
    {"waiting", "待定价", "waiting"},      {"priced", "已定价", "priced"}, {"failing", "重试中", "retrying"},
    {"held", "待审核", "awaiting review"}, {"paused", "已暂停", "paused"},
};

}  // namespace

std::span<const StockColumn> stockColumns() { return kColumns; }

// The result views the constant table, not the header, so it stays valid after the cell's text is
// moved or freed.
std::optional<std::string_view> stockColumnKey(std::string_view header) {
  const std::string_view name = trimBlanks(header);
  // The first matching row wins, so a new title must not equal another column's key or title. For
  // example, " floor " is trimmed, matches "Floor" and gives "min_price".
  for (const StockColumn& c : kColumns)
    if (equalsIgnoreAsciiCase(name, c.key) || name == c.zh || equalsIgnoreAsciiCase(name, c.en)) return c.key;
  return std::nullopt;
}

std::string_view statusWords(std::string_view status, SheetLanguage language) {
  for (const StatusWords& w : kStatusWords)
    if (w.status == status) return language == SheetLanguage::zh ? w.zh : w.en;
  // An unlisted status comes back unchanged, still viewing the caller's text, which must outlive
  // the result.
  return status;
}

Result<std::optional<SheetLanguage>> languageParameter(const net::FormValues& query) {
  auto value = firstQueryValue(query, "lang");
  if (!value) return std::nullopt;
  // The match is exact: "ZH" falls through to the error.
  if (*value == "zh") return SheetLanguage::zh;
  if (*value == "en") return SheetLanguage::en;
  return pricing::fail("lang: zh or en");
}

}  // namespace pricing::handler
