#include "net/http_server.hpp"

#ifndef _WIN32
#include <netdb.h>  // getservbyname; on Windows it comes with Winsock, which Asio includes
#endif

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "net/logger.hpp"
#include "net/request_parser.hpp"
#include "net/worker_pool.hpp"

namespace pricing::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

void Router::handle(std::string path, Handler h, QuickHandler quick) {
  routes_[std::move(path)] = Route{std::move(h), std::move(quick), {}};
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
  // Absolute form ("http://host/path?q") carries the path after the authority, which ends at the
  // first "/", "?" or "#". The Host check reads the authority cut off here, so the host it checks
  // and the path that is routed come from one reading of the target.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    std::string_view rest = target.substr(scheme + 3);
    size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    req.authority.emplace(rest.substr(0, end));
    target = rest.substr(end);
  }
  auto hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  auto q = target.find('?');
  req.path = decodePath(target.substr(0, q));
  // "http://host" and "http://host?q" ask for the root.
  if (req.authority && req.path.empty()) req.path = "/";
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

// Writes the plain-text error form with "Connection: close"; the connection ends after it.
std::shared_ptr<http::response<http::string_body>> errorAnswer(http::status status, std::string_view text) {
  auto out = std::make_shared<http::response<http::string_body>>(status, 11);
  out->set(http::field::content_type, "text/plain; charset=utf-8");
  out->set(http::field::connection, "close");
  out->body() = std::string(text) + "\n";
  out->prepare_payload();
  return out;
}

// A request being read or served, with the share of the body budget its body holds.
struct Incoming {
  Request req;
  BodyBudget::Hold hold;
};

// Counts something (a connection, a request in progress) for as long as it lives.
class CountSlot {
 public:
  explicit CountSlot(std::atomic<size_t>& count) : count_(count) { count_.fetch_add(1, std::memory_order_relaxed); }
  ~CountSlot() { count_.fetch_sub(1, std::memory_order_relaxed); }
  CountSlot(const CountSlot&) = delete;
  CountSlot& operator=(const CountSlot&) = delete;

 private:
  std::atomic<size_t>& count_;
};

// Runs a handler; whatever it throws becomes a 500 answer instead of ending the process.
template <class F>
void runGuarded(Response& res, F&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    logLine(std::string("HTTP处理请求异常: ") + e.what());
    res = Response{};
    writePlainError(res, "500 Internal Server Error", 500);
    res.headers.set("Connection", "close");
  } catch (...) {
    res = Response{};
    writePlainError(res, "500 Internal Server Error", 500);
    res.headers.set("Connection", "close");
  }
}

void serveGuarded(const Router::Route* route, const Request& req, Response& res) {
  runGuarded(res, [&] { Router::serve(route, req, res); });
}

// One connection: reads requests one after another into our own Request (bytes pass through the
// parser straight into it), hands each to its route and writes the answers in order. Everything
// that runs on the connection's loop catches what it can throw, so a hostile request costs at most
// its own connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Router& router, const ServerLimits& limits, WorkerPool& pool, BodyBudget& budget,
          std::atomic<size_t>& open, std::atomic<size_t>& busy)
      : stream_(std::move(socket)), router_(router), limits_(limits), pool_(pool), budget_(budget), busy_(busy),
        slot_(open) {}

  void start() {
    // Replies are first written straight from the handler (see writeResponse); in non-blocking
    // mode a full send buffer shows up as would_block rather than stalling the loop's thread.
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    // A new connection has the header deadline from the start: a client that connects and says
    // nothing is treated like one that sends its header slowly.
    nextRequest(Wait::header);
  }

 private:
  static constexpr size_t kReadSize = 64 * 1024;
  static constexpr size_t kIdleBuffer = 4 * 1024;
  static constexpr auto kDrainTime = std::chrono::seconds(2);
  static constexpr size_t kDrainLimit = 4u << 20;

  // What the connection waits for, which sets its deadline: the first byte of a kept-alive
  // connection's next request (idle), the rest of a header (one deadline for the whole header,
  // however slowly it trickles in), or more of a body (each read must bring something).
  enum class Wait { idle, header, body };

  // Readies the parser for the next request and reads it.
  void nextRequest(Wait wait) {
    incoming_ = std::make_shared<Incoming>();
    parser_.emplace(incoming_->req, budget_);
    parser_->body_limit(limits_.bodyLimit);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerLimit));
    headerSeen_ = false;
    headerDeadline_.reset();
    // A pipelined request may already be in the buffer. It is parsed from the event loop rather than
    // from here: requests answered at once would otherwise nest one call deeper each.
    if (buffer_.size() > 0) {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->guarded([&] { self->parseBuffered(); }); });
      return;
    }
    // A large body leaves a large buffer behind; an idle connection keeps a small one.
    if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
    readSome(wait);
  }

  void readSome(Wait wait) {
    switch (wait) {
      case Wait::idle:
        stream_.expires_after(limits_.idleTimeout);
        break;
      case Wait::header:
        if (!headerDeadline_) headerDeadline_ = std::chrono::steady_clock::now() + limits_.headerTimeout;
        stream_.expires_at(*headerDeadline_);
        break;
      case Wait::body:
        stream_.expires_after(limits_.bodyTimeout);
        break;
    }
    // Headers are read in Beast's natural sizes (from 512 bytes), so a crowd of idle connections
    // costs little; a body in pieces as large as it still needs.
    size_t want = beast::read_size(buffer_, kReadSize);
    if (wait == Wait::body) {
      if (auto left = parser_->content_length_remaining()) {
        want = static_cast<size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(*left, want), kReadSize));
      } else {
        want = kReadSize;
      }
    }
    stream_.async_read_some(buffer_.prepare(want), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->guarded([&] { self->onReadSome(ec, n); });
    });
  }

  void onReadSome(beast::error_code ec, size_t n) {
    if (ec) return close();  // the peer left, or was silent past its deadline
    buffer_.commit(n);
    parseBuffered();
  }

  // Feeds what the buffer holds to the parser, then serves the request, answers its error, or
  // reads more.
  void parseBuffered() {
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) break;
      if (!headerSeen_ && parser_->is_header_done()) {
        headerSeen_ = true;
        parser_->eager(true);
        if (askedToContinue()) return;
      }
      if (used == 0) break;
    }
    if (ec) return refuse(ec);
    if (parser_->is_done()) return dispatch();
    readSome(headerSeen_ ? Wait::body : Wait::header);
  }

  // Clients that ask first (curl does for large bodies) would otherwise pause before sending.
  // True when the "100 Continue" went out and reading goes on after it.
  bool askedToContinue() {
    if (parser_->is_done() || buffer_.size() > 0) return false;
    const auto& headers = incoming_->req.headers;
    if (!beast::iequals(headers.value("Expect"), "100-continue")) return false;
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, parser_->version());
    stream_.expires_after(limits_.writeTimeout);
    http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->guarded([&] { self->parseBuffered(); });
    });
    return true;
  }

  void refuse(beast::error_code ec) {
    switch (parser_->refusal()) {
      case RequestParser::Refusal::transferCoding:
        return writeError(http::status::not_implemented, "501 Not Implemented: unsupported transfer encoding");
      case RequestParser::Refusal::busy:
        return writeError(http::status::service_unavailable, "503 Service Unavailable: too many uploads in progress");
      case RequestParser::Refusal::noMemory:
        return writeError(http::status::payload_too_large, "http: request body too large");
      case RequestParser::Refusal::none:
        break;
    }
    if (ec == http::error::body_limit) return writeError(http::status::payload_too_large, "http: request body too large");
    if (ec == http::error::header_limit) {
      return writeError(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    }
    // A request we cannot parse gets 400 and the connection ends, as browsers and proxies expect.
    writeError(http::status::bad_request, "400 Bad Request");
  }

  // Once the request is answered, before the answer is sent: its body and the body's share of the
  // budget go back, so that a client that sends its next upload as soon as it reads this answer
  // finds the share free (most answers are sent at once, before the request's last owner lets go).
  static void releaseBody(Incoming& in) {
    std::string().swap(in.req.body);
    in.hold.reset();
  }

  void dispatch() {
    auto in = std::move(incoming_);
    in->hold = parser_->takeHold();
    Request& req = in->req;
    splitTarget(req.target, req);
    const bool keepAlive = parser_->keep_alive();
    const unsigned version = parser_->version();
    parser_.reset();

    if (Response res; router_.screen(req, res)) {
      releaseBody(*in);
      return writeResponse(req, res, keepAlive, version);
    }
    const Router::Route* route = router_.find(req.path);
    if (route && route->async) return dispatchAsync(route, std::move(in), keepAlive, version);
    // An unknown path's 404 is immediate, and so is the answer of a quick handler that could give
    // it without waiting (one that throws has answered 500).
    if (route == nullptr) {
      Response res;
      serveGuarded(route, req, res);
      releaseBody(*in);
      return writeResponse(req, res, keepAlive, version);
    }
    if (route->quick) {
      Response res;
      bool answered = true;
      runGuarded(res, [&] { answered = route->quick(req, res); });
      if (answered) {
        releaseBody(*in);
        return writeResponse(req, res, keepAlive, version);
      }
    }
    // The handler runs on a worker thread; the answer goes back through the connection's loop.
    // Meanwhile the connection watches for its client leaving, which the handler may ask about.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    in->req.clientGone = [gone] { return gone->load(std::memory_order_acquire); };
    watchForDeparture(gone);
    auto busy = std::make_shared<CountSlot>(busy_);
    pool_.submit([self = shared_from_this(), in = std::move(in), route, keepAlive, version, busy] {
      auto res = std::make_shared<Response>();
      serveGuarded(route, in->req, *res);
      releaseBody(*in);
      // Counted until the answer is handed to the socket.
      asio::post(self->stream_.get_executor(), [self, in, res, keepAlive, version, busy] {
        self->guarded([&] {
          self->endWatch();
          self->writeResponse(in->req, *res, keepAlive, version);
        });
      });
    });
  }

  // While a handler works on a worker the connection reads nothing (the next request is read once
  // the answer is written), so it watches the socket instead: a peek now, for a client that left
  // right after its request, then again whenever the socket turns readable. It does when the client
  // closes or resets the connection, or sends its next request early; the peek tells which.
  void watchForDeparture(const std::shared_ptr<std::atomic<bool>>& gone) {
    char byte = 0;
    beast::error_code ec;
    (void)stream_.socket().receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    // A byte of the next request: the client is there; the request is read after this answer.
    if (!ec) return;
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      gone->store(true, std::memory_order_release);  // the end of the stream, or a reset
      return;
    }
    watching_ = true;
    const uint64_t watch = ++watch_;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone, watch](beast::error_code wec) {
      // The answer came first (endWatch): the connection has gone on as usual.
      if (watch != self->watch_) return;
      self->watching_ = false;
      // The socket closed under the wait.
      if (wec) return gone->store(true, std::memory_order_release);
      try {
        self->watchForDeparture(gone);
      } catch (...) {
        // Only a new wait can throw (no memory): the client then counts as present.
      }
    });
  }

  // The answer is ready: the watch ends before the connection writes and reads again, so that no
  // second wait for reading is ever pending beside the next read.
  void endWatch() {
    if (!watching_) return;
    watching_ = false;
    ++watch_;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  // The handler starts its work here; the answer comes back through the connection's loop (at
  // once when the work was done on this thread). If the handler throws before it answers, the
  // client gets a 500 and a later answer is dropped.
  void dispatchAsync(const Router::Route* route, std::shared_ptr<Incoming> in, bool keepAlive, unsigned version) {
    auto res = std::make_shared<Response>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto busy = std::make_shared<CountSlot>(busy_);
    Done done = [self = shared_from_this(), in, res, answered, keepAlive, version, busy] {
      if (answered->exchange(true)) return;
      asio::dispatch(self->stream_.get_executor(), [self, in, res, keepAlive, version, busy] {
        releaseBody(*in);
        self->guarded([&] { self->writeResponse(in->req, *res, keepAlive, version); });
      });
    };
    try {
      route->async(in->req, res, done);
    } catch (const std::exception& e) {
      logLine(std::string("HTTP处理请求异常: ") + e.what());
      if (answered->exchange(true)) return;
      writeError(http::status::internal_server_error, "500 Internal Server Error");
    }
  }

  void writeResponse(const Request& req, Response& res, bool keepAlive, unsigned version) {
    if (res.more) return writeStreamed(req, res, keepAlive, version);
    auto out = std::make_shared<http::response<http::string_body>>();
    startHeader(*out, res, keepAlive, version);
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
    if (ec != asio::error::would_block && ec != asio::error::try_again) return close();
    stream_.expires_after(limits_.writeTimeout);
    http::async_write(stream_, *sr, [self = shared_from_this(), out, sr](beast::error_code wec, size_t) {
      if (wec) return self->close();
      self->guarded([&] { self->afterWrite(out->keep_alive()); });
    });
  }

  template <class Body>
  static void startHeader(http::response<Body>& out, const Response& res, bool keepAlive, unsigned version) {
    out.version(version);
    out.result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers.fields()) out.insert(name, value);
    if (!out.count(http::field::date)) out.set(http::field::date, httpDate());
    out.keep_alive(keepAlive && !beast::iequals(res.headers.value("Connection"), "close"));
  }

  // A body answered in pieces (Response::more), one piece in flight at a time: a worker produces
  // the next piece only once the one before has been written, so a client that reads slowly holds
  // up the source rather than filling memory, and one that leaves stops it at its next piece.
  struct Streamed {
    Streamed(BodySource s, bool c, bool k, std::atomic<size_t>& busy)
        : source(std::move(s)), chunked(c), keepAlive(k), slot(busy) {}
    BodySource source;    // called on a worker only, by one at a time
    const bool chunked;   // HTTP/1.1: chunks; HTTP/1.0: the bytes as they are, ended by the close
    const bool keepAlive;
    CountSlot slot;       // in progress (for shutdown) until the last byte is written or it is dropped
    // The piece being written and its framing; owned here for the write's duration, then handed
    // back to the source with its capacity.
    std::string piece;
    std::string frame;
    std::vector<asio::const_buffer> buffers;
  };

  void writeStreamed(const Request& req, Response& res, bool keepAlive, unsigned version) {
    auto out = std::make_shared<http::response<http::empty_body>>();
    startHeader(*out, res, keepAlive, version);
    out->erase(http::field::content_length);
    out->erase(http::field::transfer_encoding);
    const bool chunked = version >= 11;
    // HTTP/1.0 has no chunks: the end of the connection is the end of the body.
    if (chunked) {
      out->chunked(true);
    } else {
      out->keep_alive(false);
    }
    auto st = std::make_shared<Streamed>(std::move(res.more), chunked, out->keep_alive(), busy_);
    const bool head = req.method == "HEAD";
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*out);
    stream_.expires_after(limits_.writeTimeout);
    http::async_write_header(stream_, *sr, [self = shared_from_this(), out, sr, st, head,
                                            first = std::move(res.body)](beast::error_code ec, size_t) mutable {
      if (ec) return self->close();
      if (head) return self->guarded([&] { self->afterWrite(st->keepAlive); });
      self->streamGuarded([&] { self->writePiece(st, std::move(first), false); });
    });
  }

  // Writes a piece (an empty one is skipped: a chunk of size 0 would end the body), the body's end
  // after the last, then asks for the next piece.
  void writePiece(const std::shared_ptr<Streamed>& st, std::string piece, bool last) {
    st->piece = std::move(piece);
    st->buffers.clear();
    if (!st->piece.empty()) {
      if (st->chunked) {
        char size[20];
        auto r = std::to_chars(size, size + sizeof size, st->piece.size(), 16);
        st->frame.assign(size, r.ptr).append("\r\n");
        st->buffers.push_back(asio::buffer(st->frame));
      }
      st->buffers.push_back(asio::buffer(st->piece));
      if (st->chunked) st->buffers.push_back(asio::buffer("\r\n", 2));
    }
    if (last && st->chunked) st->buffers.push_back(asio::buffer("0\r\n\r\n", 5));
    if (st->buffers.empty()) return last ? afterWrite(st->keepAlive) : pullPiece(st);
    stream_.expires_after(limits_.writeTimeout);
    asio::async_write(stream_, st->buffers, [self = shared_from_this(), st, last](beast::error_code ec, size_t) {
      if (ec) return self->close();  // the client left or stopped reading: the source is dropped
      if (last) return self->guarded([&] { self->afterWrite(st->keepAlive); });
      self->streamGuarded([&] { self->pullPiece(st); });
    });
  }

  // The source reads the database, which may wait: a worker runs it, and the piece comes back
  // through the connection's loop.
  void pullPiece(const std::shared_ptr<Streamed>& st) {
    std::string buffer = std::move(st->piece);
    buffer.clear();
    pool_.submit([self = shared_from_this(), st, buffer = std::move(buffer)]() mutable {
      Result<bool> more = false;
      try {
        more = st->source(buffer);
      } catch (const std::exception& e) {
        more = fail(e.what());
      } catch (...) {
        more = fail("unknown exception");
      }
      auto write = [self, st, buffer = std::move(buffer), more = std::move(more)]() mutable {
        if (!more) {
          logLine("HTTP分段应答中断: " + more.error().message());
          return self->close();
        }
        self->streamGuarded([&] { self->writePiece(st, std::move(buffer), !*more); });
      };
      asio::post(self->stream_.get_executor(), std::move(write));
    });
  }

  // Runs a step of a body being streamed. Part of the answer is out already, so an error answer
  // cannot follow it: what the step throws ends the connection, which leaves the body short.
  template <class Step>
  void streamGuarded(Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      logLine(std::string("HTTP连接异常: ") + e.what());
      close();
    } catch (...) {
      close();
    }
  }

  void afterWrite(bool keepAlive) {
    if (!keepAlive) return close();
    nextRequest(Wait::idle);
  }

  void writeError(http::status status, std::string_view text) {
    parser_.reset();
    incoming_.reset();
    auto out = errorAnswer(status, text);
    stream_.expires_after(limits_.writeTimeout);
    http::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->guarded([&] { self->drainThenClose(); });
    });
  }

  // After an error answer the client may still be sending the request we refused. Closing with
  // its bytes unread would reset the connection, and the reset can reach the client before it has
  // read the answer; so stop sending, read and drop what still comes for a moment, then close.
  void drainThenClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buffer_.clear();
    stream_.expires_after(kDrainTime);
    drain(0);
  }

  void drain(size_t dropped) {
    stream_.async_read_some(buffer_.prepare(kReadSize), [self = shared_from_this(), dropped](beast::error_code ec, size_t n) {
      if (ec || dropped + n > kDrainLimit) return self->close();
      self->drain(dropped + n);
    });
  }

  // Runs a step of the connection. What it throws (an allocation that fails, a library's check)
  // ends this connection with a 500 where one can still be written, never the process.
  template <class Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      logLine(std::string("HTTP连接异常: ") + e.what());
      answerInternalError();
    } catch (...) {
      answerInternalError();
    }
  }

  void answerInternalError() {
    try {
      writeError(http::status::internal_server_error, "500 Internal Server Error");
    } catch (...) {
      close();
    }
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Incoming> incoming_;
  std::optional<RequestParser> parser_;
  bool headerSeen_ = false;
  std::optional<std::chrono::steady_clock::time_point> headerDeadline_;  // set by the header's first read
  const Router& router_;
  const ServerLimits& limits_;
  WorkerPool& pool_;
  BodyBudget& budget_;
  std::atomic<size_t>& busy_;  // requests handed to a worker or an asynchronous handler, not yet answered
  CountSlot slot_;
  // The departure watch of the request on a worker: whether a wait is pending, and its number (a
  // wait that completes after its watch ended does nothing). Used on the connection's thread only.
  bool watching_ = false;
  uint64_t watch_ = 0;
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
      // Above the cap a connection is told so and closed; once others end, new ones are served again.
      if (open.load(std::memory_order_relaxed) >= limits.maxConnections) {
        refuseConnection(std::move(socket));
      } else {
        try {
          std::make_shared<Session>(std::move(socket), router, limits, pool, budget, open, busy)->start();
        } catch (const std::exception& e) {
          logLine(std::string("HTTP连接异常: ") + e.what());
        }
      }
      accept();
    });
  }

  // Best effort and never blocking: the answer fits any empty send buffer, and a client that does
  // not read it loses nothing it could have had.
  static void refuseConnection(tcp::socket socket) {
    static const std::string kBusy = [] {
      std::string body = "503 Service Unavailable: too many clients\n";
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    beast::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  // Runs one event loop until it is stopped. A handler that throws has already been answered or
  // closed by its connection; this is the last line that keeps the loop, and the process, alive.
  static void runLoop(asio::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        logLine(std::string("HTTP连接异常: ") + e.what());
      } catch (...) {
        logLine("HTTP连接异常");
      }
    }
  }

  const Router& router;
  ServerLimits limits;
  BodyBudget budget{limits.bodyBudget};
  std::atomic<size_t> open{0};  // connections being served
  std::atomic<size_t> busy{0};  // requests in progress on workers or asynchronous handlers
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
  for (size_t i = 1; i < impl_->contexts.size(); ++i) threads.emplace_back([this, i] { Impl::runLoop(*impl_->contexts[i]); });
  Impl::runLoop(*impl_->contexts[0]);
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

void HttpServer::shutdown(std::chrono::steady_clock::duration grace) {
  asio::post(*impl_->contexts[0], [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (impl_->busy.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop();
}

}  // namespace pricing::net
