#pragma once

#include <cstddef>

#include "net/http_message.hpp"
#include "service/goods_service.hpp"

namespace pricing::handler {

// The longest text a preview takes in each of its text members, in bytes of UTF-8: a search term
// longer than any title or name the marketplace lists only makes the search, its record and the
// answer as large as the request.
struct PreviewTextCap {
  const char* member;
  size_t maxBytes;
};
inline constexpr PreviewTextCap kPreviewTextCaps[] = {
    {"isbn", 512}, {"bookName", 1024}, {"author", 512}, {"publishing", 512}, {"quality", 512}};
// The largest body a preview is read from: its texts at their caps, each byte written as a \u
// escape, fit several times over. A larger one is refused without being parsed, so that no body of
// megabytes is parsed only to find a text over its cap.
inline constexpr size_t kPreviewBodyCap = 64 * 1024;

// The trial run of a registration: one real search and the price a cycle would set, with nothing
// stored in the stock and nothing posted to the shop.
class PreviewHandler {
 public:
  explicit PreviewHandler(service::GoodsService& engine) : engine_(engine) {}

  // POST /api/goods/preview with a JSON object: isbn, bookName, author, publishing, quality (text,
  // at most kPreviewTextCaps bytes of UTF-8 each), queryIndex (a whole number),
  // placeholderDownPrice, minShippingFee, minPrice (numbers); each may be left out (empty, 0), but
  // an isbn or a bookName is needed. data: the decision record, marked as a preview. code 400 names
  // the field that is wrong (and a text's cap), or the body over kPreviewBodyCap, with no search
  // made; 429 while another preview
  // waits for its search turn; 499 when the client left before the search (nobody reads it); 500
  // when the settings cannot be read; 503 while the service stops.
  void Preview(const net::Request& req, net::Response& res) const;

 private:
  service::GoodsService& engine_;
};

}  // namespace pricing::handler
