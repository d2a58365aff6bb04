#include "handler/preview_handler.hpp"

#include <string>

#include "handler/goods_read_handler.hpp"
#include "handler/json_body.hpp"
#include "handler/reply.hpp"
#include "net/json_reader.hpp"

namespace pricing::handler {

namespace {

// The book a preview searches for, or the message naming the first member that is wrong.
Result<model::GoodsPricing> previewBook(const net::JsonValue& body) {
  net::JsonFields fields(body);
  model::GoodsPricing book;
  const std::pair<const char*, std::string*> texts[] = {{"isbn", &book.ISBN},
                                                        {"bookName", &book.BookName},
                                                        {"author", &book.Author},
                                                        {"publishing", &book.Publishing},
                                                        {"quality", &book.Quality}};
  for (const auto& [name, out] : texts) {
    if (!fields.string(name, *out)) return pricing::fail(std::string(name) + ": not a string");
  }
  if (!fields.int64("queryIndex", book.QueryIndex)) return pricing::fail("queryIndex: not a whole number");
  const std::pair<const char*, double*> amounts[] = {{"placeholderDownPrice", &book.PlaceholderDownPrice},
                                                     {"minShippingFee", &book.MinShippingFee},
                                                     {"minPrice", &book.MinPrice}};
  for (const auto& [name, out] : amounts) {
    if (!fields.number(name, *out)) return pricing::fail(std::string(name) + ": not a number");
  }
  if (book.ISBN.empty() && book.BookName.empty()) return pricing::fail("isbn: give an isbn or a bookName");
  return book;
}

}  // namespace

void PreviewHandler::Preview(const net::Request& req, net::Response& res) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  auto book = previewBook(*body);
  if (!book) return JsonReply(400).message(book.error().message()).writeTo(res);
  auto record = engine_.previewPricing(*book);
  if (!record) {
    const bool stopping = engine_.stopRequested();
    return JsonReply(stopping ? 503 : 500).message(record.error().message()).writeTo(res);
  }
  JsonReply(200).message("success").data(attemptJson(*record)).writeTo(res);
}

}  // namespace pricing::handler
