#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "net/form.hpp"

namespace pricing::handler {

// The language of a spreadsheet's header and words: the console's two.
enum class SheetLanguage { zh, en };

// A column of the export, as the seller's sheets name it: the stable key (the CSV export's header
// since the start, and what scripts use) and its titles in the console's words.
struct StockColumn {
  std::string_view key;
  std::string_view zh;
  std::string_view en;
  std::string_view title(SheetLanguage language) const { return language == SheetLanguage::zh ? zh : en; }
};

// The export's columns, in its order: the registration's fields, the prices, the dates, the status.
std::span<const StockColumn> stockColumns();

// The key of the column a header cell names by its key or by either title (blanks around it and
// ASCII case aside); nullopt for a name the service does not know.
std::optional<std::string_view> stockColumnKey(std::string_view header);

// A book's status (model::Book::status) in the sheet's words: "待定价", "awaiting review", ...
std::string_view statusWords(std::string_view status, SheetLanguage language);

// The query's "lang": nullopt when absent, else "zh" or "en"; any other value is an error naming it.
Result<std::optional<SheetLanguage>> languageParameter(const net::FormValues& query);

}  // namespace pricing::handler
