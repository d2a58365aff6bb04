#include "handler/goods_handler.hpp"

#include <future>

#include "handler/reply.hpp"
#include "net/form.hpp"
#include "net/logger.hpp"

namespace pricing::handler {

void GoodsHandler::QueryGoods(net::Request& req, const std::shared_ptr<net::Response>& res,
                              net::Done done) const {
  if (req.method != "POST") {
    net::writePlainError(*res, "Method not allowed", 405);
    return done();
  }
  net::logLine("收到原始请求 Body: [" + net::logSafe(req.body) + "]");
  net::logLine("Content-Type: [" + net::logSafe(req.headers.value("Content-Type")) + "]");

  auto form = net::RequestForm::parse(req);
  // A registration may be tens of MiB: once its fields are decoded, neither the raw body nor the
  // decoded copy in the form is kept beside the values that go on.
  std::string().swap(req.body);
  static constexpr const char* kFields[] = {"isbn",     "book_name", "author",  "publishing",
                                            "out_id",   "quality",   "query_index", "user_id",
                                            "placeholder_down_price", "min_shipping_fee", "min_price"};
  std::string v[11];
  std::string line = "解析结果 - ";
  for (int i = 0; i < 11; ++i) {
    v[i] = form.take(kFields[i]);
    if (i) line += ", ";
    line += kFields[i];
    line += ": [" + net::logSafe(v[i]) + "]";
  }
  line += " ";
  net::logLine(line);

  model::QueryRequest q;
  q.isbn = std::move(v[0]);
  q.bookName = std::move(v[1]);
  q.author = std::move(v[2]);
  q.publishing = std::move(v[3]);
  q.outId = std::move(v[4]);
  q.quality = std::move(v[5]);
  q.queryIndex = parseIntLenient(v[6]);
  q.userId = std::move(v[7]);
  q.placeholderDownPrice = parseFloatLenient(v[8]);
  q.minShippingFee = parseFloatLenient(v[9]);
  q.minPrice = parseFloatLenient(v[10]);

  goodsService_.QueryGoods(q, [res, done = std::move(done)](model::QueryResponse r) {
    // This may run on the database's committer thread, where nothing would catch a throw: the
    // client gets a 500 instead.
    try {
      JsonReply reply(r.Code);
      reply.message(r.Message);
      if (r.ID != 0) reply.integer("id", r.ID);
      reply.writeTo(*res);
    } catch (const std::exception&) {
      *res = net::Response{};
      net::writePlainError(*res, "500 Internal Server Error", 500);
    }
    done();
  });
}

void GoodsHandler::QueryGoodsWaiting(const net::Request& req, net::Response& res) const {
  net::Request copy = req;
  auto answer = std::make_shared<net::Response>();
  std::promise<void> answered;
  auto ready = answered.get_future();
  QueryGoods(copy, answer, [&answered] { answered.set_value(); });
  ready.wait();
  res = std::move(*answer);
}

}  // namespace pricing::handler
