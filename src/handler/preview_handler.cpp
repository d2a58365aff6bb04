/*
 * Checks a preview request, has the engine decide a price for it and turns the outcome into an
 * answer. The checks run from cheap to costly: body size, then JSON, then the single members. The
 * first that fails ends the request with code 400 before the engine is called.
 */
#include "handler/preview_handler.hpp"

#include <iterator>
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
  // Entry i receives the member named by kPreviewTextCaps[i], so the two must keep the same order;
  // the assert below compares only their lengths.
  std::string* const texts[] = {&book.isbn, &book.bookName, &book.author, &book.publishing, &book.quality};
  static_assert(std::size(texts) == std::size(kPreviewTextCaps));
  for (size_t i = 0; i < std::size(texts); ++i) {
    const PreviewTextCap& cap = kPreviewTextCaps[i];
    if (!fields.string(cap.member, *texts[i])) return pricing::fail(std::string(cap.member) + ": not a string");
    // size() counts bytes, not characters: at three bytes each, 341 Chinese characters fit in the
    // 1024 of bookName.
    if (texts[i]->size() > cap.maxBytes)
      return pricing::fail(std::string(cap.member) + ": longer than " + std::to_string(cap.maxBytes) +
                           " bytes (UTF-8), " + std::to_string(texts[i]->size()) + " given");
  }
  if (!fields.int64("queryIndex", book.queryIndex)) return pricing::fail("queryIndex: not a whole number");
  // The loop sets all three optionals, so the engine gets an explicit 0 for an amount left out,
  // not an empty optional.
  const std::pair<const char*, std::optional<double>*> amounts[] = {
      {"placeholderDownPrice", &book.placeholderDownPrice}, {"minShippingFee", &book.minShippingFee},
      {"minPrice", &book.minPrice}};
  for (const auto& [name, out] : amounts) {
    double v = 0;  // a member not given is 0, as a registration's
    if (!fields.number(name, v)) return pricing::fail(std::string(name) + ": not a number");
    *out = v;
  }
  if (book.isbn.empty() && book.bookName.empty()) return pricing::fail("isbn: give an isbn or a bookName");
  return book;
}

}  // namespace

void PreviewHandler::Preview(const net::Request& req, net::Response& res) const {
  if (req.body.size() > kPreviewBodyCap) {
    // Built from the table, so the message follows a changed cap: "isbn 512, bookName 1024, ...".
    std::string caps;
    for (const PreviewTextCap& cap : kPreviewTextCaps)
      caps += (caps.empty() ? "" : ", ") + std::string(cap.member) + " " + std::to_string(cap.maxBytes);
    return JsonReply(400)
        .message("body: larger than " + std::to_string(kPreviewBodyCap) +
                 " bytes, more than any preview needs (texts at most: " + caps + " bytes)")
        .writeTo(res);
  }
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  auto book = previewBook(*body);
  if (!book) return JsonReply(400).message(book.error().message()).writeTo(res);
  auto preview = engine_.previewPricing(*book, req.clientGone);
  if (!preview) {
    // The code depends on whether a stop was requested, not on the error's text.
    const bool stopping = engine_.stopRequested();
    return JsonReply(stopping ? 503 : 500).message(preview.error().message()).writeTo(res);
  }
  using Kind = service::GoodsService::Preview::Kind;
  // Each kind but decided returns inside the switch, so the record is read only when a decision
  // was made.
  switch (preview->kind) {
    case Kind::previewWaiting:
      return JsonReply(429).message("a preview is already waiting for its search turn: try again later").writeTo(res);
    case Kind::clientGone:
      return JsonReply(499).message("the client left: preview dropped before its search").writeTo(res);
    case Kind::decided: break;
  }
  JsonReply(200).message("success").data(attemptJson(preview->record)).writeTo(res);
}

}  // namespace pricing::handler
