#include "net/http_server.hpp"

#ifndef _WIN32
#include <netdb.h>  // getservbyname; on Windows it comes with Winsock, which Asio includes
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <ctime>
#include <thread>
#include <vector>

#include "net/worker_pool.hpp"

namespace pricing::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

void Router::handle(std::string path, Handler h, InlineWhen inlineWhen) {
  routes_[std::move(path)] = Route{std::move(h), std::move(inlineWhen), {}};
}

void Router::handleAsync(std::string path, AsyncHandler h) { routes_[std::move(path)] = Route{{}, {}, std::move(h)}; }

void Router::filter(Filter f) { filter_ = std::move(f); }

const Router::Route* Router::find(const std::string& path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void Router::serve(const Route* route, const Request& req, Response& res) {
  if (route == nullptr) {
    writePlainError(res, "404 page not found", 404);
    return;
  }
  route->handler(req, res);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as routes see it: percent escapes decoded ("+" stays), no query.
std::string decodePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size()) {
      int hi = hexValue(p[i + 1]), lo = hexValue(p[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += p[i];
  }
  return out;
}

void splitTarget(std::string_view target, Request& req) {
  // Absolute form ("http://host/path?q") carries the path after the authority.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  auto q = target.find('?');
  req.path = decodePath(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery.assign(target.substr(q + 1));
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Router& router, const ServerLimits& limits, WorkerPool& pool)
      : stream_(std::move(socket)), router_(router), limits_(limits), pool_(pool) {}

  void start() {
    // Replies are first written straight from the handler (see writeResponse); in non-blocking
    // mode a full send buffer shows up as would_block rather than stalling the loop's thread.
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    readHeader();
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->body_limit(limits_.bodyLimit);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerLimit));
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, size_t) {
    // The parser already refuses a declared length over the limit while it reads the header.
    if (ec == http::error::body_limit) return writeError(http::status::payload_too_large, "http: request body too large");
    if (ec) return fail(ec);
    auto& req = parser_->get();
    if (auto len = parser_->content_length(); len && *len > limits_.bodyLimit) {
      return writeError(http::status::payload_too_large, "http: request body too large");
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      // Clients that ask first (curl does for large bodies) would otherwise pause before sending.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code wec, size_t) {
        if (wec) return self->fail(wec);
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    // A small request's body comes in the same read as its header: parse it from the buffer then,
    // instead of going round the event loop for bytes that are already here.
    beast::error_code ec;
    parser_->eager(true);
    while (!parser_->is_done() && buffer_.size() > 0) {
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (ec || parser_->is_done()) return onRead(ec, 0);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec == http::error::body_limit) return writeError(http::status::payload_too_large, "http: request body too large");
    if (ec) return fail(ec);

    auto msg = parser_->release();
    auto req = std::make_shared<Request>();
    auto method = msg.method_string();
    auto target = msg.target();
    req->method.assign(method.data(), method.size());
    req->target.assign(target.data(), target.size());
    splitTarget(req->target, *req);
    for (const auto& f : msg) {
      auto name = f.name_string();
      auto value = f.value();
      req->headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    req->body = std::move(msg.body());
    bool keepAlive = msg.keep_alive();
    unsigned version = msg.version();

    if (Response res; router_.screen(*req, res)) return writeResponse(*req, res, keepAlive, version);
    const Router::Route* route = router_.find(req->path);
    if (route && route->async) {
      // The handler starts its work here; the answer comes back through the connection's loop
      // (at once when the work was done on this thread).
      auto res = std::make_shared<Response>();
      route->async(*req, res, [self = shared_from_this(), req, res, keepAlive, version] {
        asio::dispatch(self->stream_.get_executor(),
                       [self, req, res, keepAlive, version] { self->writeResponse(*req, *res, keepAlive, version); });
      });
      return;
    }
    // An unknown path's 404 is immediate.
    if (route == nullptr || (route->inlineWhen && route->inlineWhen())) {
      Response res;
      Router::serve(route, *req, res);
      return writeResponse(*req, res, keepAlive, version);
    }
    // The handler runs on a worker thread; the answer goes back through the connection's loop.
    pool_.submit([self = shared_from_this(), req, route, keepAlive, version] {
      auto res = std::make_shared<Response>();
      Router::serve(route, *req, *res);
      asio::post(self->stream_.get_executor(), [self, req, res, keepAlive, version] {
        self->writeResponse(*req, *res, keepAlive, version);
      });
    });
  }

  void writeResponse(const Request& req, Response& res, bool keepAlive, unsigned version) {
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(version);
    out->result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers.fields()) out->insert(name, value);
    if (!out->count(http::field::date)) out->set(http::field::date, httpDate());
    out->keep_alive(keepAlive);
    if (req.method == "HEAD") {
      out->content_length(res.body.size());
    } else {
      out->body() = std::move(res.body);
      out->prepare_payload();
    }
    // Most replies fit in the socket's send buffer: send them now, on this thread, and go on reading.
    // Only what the socket cannot take at once waits for the event loop.
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*out);
    beast::error_code ec;
    while (!ec && !sr->is_done()) http::write_some(stream_.socket(), *sr, ec);
    if (!ec) return afterWrite(out->keep_alive());
    if (ec != asio::error::would_block && ec != asio::error::try_again) return fail(ec);
    http::async_write(stream_, *sr, [self = shared_from_this(), out, sr](beast::error_code wec, size_t) {
      if (wec) return self->fail(wec);
      self->afterWrite(out->keep_alive());
    });
  }

  void afterWrite(bool keepAlive) {
    if (!keepAlive) return close();
    readHeader();
  }

  void writeError(http::status status, std::string_view text) {
    auto out = std::make_shared<http::response<http::string_body>>(status, 11);
    out->set(http::field::content_type, "text/plain; charset=utf-8");
    out->set(http::field::connection, "close");
    out->body() = std::string(text) + "\n";
    out->prepare_payload();
    http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code, size_t) { self->close(); });
  }

  void fail(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      return close();
    }
    // A request we cannot parse gets 400 and the connection ends, as browsers and proxies expect.
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
      return writeError(http::status::bad_request, "400 Bad Request");
    }
    close();
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Router& router_;
  const ServerLimits& limits_;
  WorkerPool& pool_;
};

Result<unsigned short> parsePort(const std::string& port) {
  if (port.empty()) return static_cast<unsigned short>(0);
  unsigned long v = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), v);
  if (r.ec == std::errc() && r.ptr == port.data() + port.size()) {
    if (v > 65535) return fail("listen tcp: address " + port + ": invalid port");
    return static_cast<unsigned short>(v);
  }
  // Service names ("http") are ports too.
  if (servent* s = ::getservbyname(port.c_str(), "tcp")) return static_cast<unsigned short>(ntohs(s->s_port));
  return fail("listen tcp: lookup tcp/" + port + ": unknown port");
}

}  // namespace

struct HttpServer::Impl {
  Impl(const Router& r, ServerLimits l) : router(r), limits(l), contexts(makeContexts()), acceptor(*contexts[0]) {}

  // One event loop per network thread, each run by that thread alone: a connection stays on one
  // thread for its life, so its handlers need no strand and the threads share no scheduler lock.
  static std::vector<std::unique_ptr<asio::io_context>> makeContexts() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }

  void accept() {
    // New connections go to the loops in turn.
    asio::io_context& next = *contexts[nextContext++ % contexts.size()];
    acceptor.async_accept(next, [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or a connection reset before accept: wait a moment, then go on.
        retry = std::make_unique<asio::steady_timer>(*contexts[0], std::chrono::milliseconds(50));
        retry->async_wait([this](beast::error_code) { accept(); });
        return;
      }
      std::make_shared<Session>(std::move(socket), router, limits, pool)->start();
      accept();
    });
  }

  const Router& router;
  ServerLimits limits;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  size_t nextContext = 0;  // used by the accepting loop only
  tcp::acceptor acceptor;
  std::unique_ptr<asio::steady_timer> retry;
  WorkerPool pool;
  std::string address;
};

HttpServer::HttpServer(const Router& router, ServerLimits limits) : impl_(std::make_unique<Impl>(router, limits)) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::listen(const std::string& port, const std::string& bindAddress) {
  beast::error_code ec;
  asio::ip::address host;
  if (!bindAddress.empty()) {
    host = asio::ip::make_address(bindAddress, ec);
    if (ec) return fail("listen tcp: address " + bindAddress + ": " + ec.message());
  }
  impl_->address = bindAddress.empty() ? ":" + port
                  : host.is_v6()       ? "[" + bindAddress + "]:" + port
                                       : bindAddress + ":" + port;
  auto p = parsePort(port);
  if (!p) return std::unexpected(p.error());
  auto& acc = impl_->acceptor;
  auto bindTo = [&](tcp::endpoint ep) -> bool {
    ec.clear();
    acc.open(ep.protocol(), ec);
    if (ec) return false;
    // "::" takes IPv4 too, as the empty address does; a single IPv6 address only itself.
    if (ep.protocol() == tcp::v6() && ep.address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) {
      beast::error_code ignored;
      acc.close(ignored);
      return false;
    }
    return true;
  };
  // Without an address, every local interface: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6
  // is off.
  if (!bindAddress.empty()) {
    if (!bindTo(tcp::endpoint(host, *p))) return fail("listen tcp " + impl_->address + ": bind: " + ec.message());
  } else if (!bindTo(tcp::endpoint(tcp::v6(), *p))) {
    auto v6error = ec;
    if (!bindTo(tcp::endpoint(tcp::v4(), *p))) {
      if (v6error == asio::error::address_in_use) ec = v6error;
      return fail("listen tcp " + impl_->address + ": bind: " + ec.message());
    }
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + impl_->address + ": listen: " + ec.message());
  return {};
}

unsigned short HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status HttpServer::run() {
  if (!impl_->acceptor.is_open()) return fail("http: Server closed");
  impl_->accept();
  // Loops without a connection yet have no work; the guards keep them running until stop().
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& ctx : impl_->contexts) keepRunning.push_back(asio::make_work_guard(*ctx));
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->contexts.size(); ++i) threads.emplace_back([this, i] { impl_->contexts[i]->run(); });
  impl_->contexts[0]->run();
  for (auto& t : threads) t.join();
  return {};
}

void HttpServer::stop() {
  if (!impl_) return;
  asio::post(*impl_->contexts[0], [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  for (auto& ctx : impl_->contexts) ctx->stop();
}

}  // namespace pricing::net
