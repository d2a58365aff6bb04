// marketplace-sim: the Lorvo marketplace on loopback over HTTPS, answering from a listings file.
// One listener serves search, item, login and user roles; README.md tells how to run it.

#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "marketplace.hpp"
#include "serve.hpp"
#include "support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Each limit covers one operation, not the connection's life: expires_after is called anew before
// every handshake, read and write.
constexpr auto kHandshakeTimeout = 30s;
constexpr auto kIdleTimeout = 120s;
constexpr auto kWriteTimeout = 60s;
// 8 MiB, or 8,388,608 bytes. A larger request body fails the read, and onRead then drops the
// connection.
constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;

const char* kUsage =
    "usage: marketplace-sim --port N --cert server.pem --key server.key --listings listings.json\n"
    "                       [--host 127.0.0.1] [--port-file path] [--log path]\n"
    "                       [--sso-host login.lorvo.cn] [--gzip]\n"
    "                       [--drift-seed N [--drift-step-ms 60000]]\n";

// One TLS connection: handshake, then requests one after another until the peer or a
// "Connection: close" ends it. Everything runs on the single I/O thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ssl::context& tls, sim::Marketplace& market)
      : stream_(std::move(socket), tls), timer_(stream_.get_executor()), market_(market) {}
  // Covers a session that ends before its answer is written, for instance while still waiting out
  // a delay. market_ must therefore outlive every session.
  ~Session() { endSearch(); }

  // Needs a shared_ptr owner already in place, because each handler holds shared_from_this. When a
  // handler returns without starting another operation, the last reference goes and the connection
  // closes with the object.
  void start() {
    beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    // A parser serves one message, so each request gets a fresh one. buffer_ is kept, since it may
    // already hold the first bytes of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return shutdown();
    if (ec) return;  // reset, time-out or a malformed request: drop the connection
    sim::Request req = parser_->release();
    sim::Reply reply;
    try {
      reply = market_.handle(req);
    } catch (const std::exception& e) {
      reply.res = sim::Response{http::status::internal_server_error, req.version()};
      reply.res.set(http::field::content_type, "text/plain; charset=utf-8");
      reply.res.body() = std::string("marketplace-sim: ") + e.what() + "\n";
    }
    // searchToken_ is empty at this point: the previous write's handler ran endSearch before it
    // read again, so no earlier search is overwritten.
    searchToken_ = std::move(reply.searchToken);
    res_ = std::move(reply.res);
    res_.keep_alive(req.keep_alive());
    // The order matters for HEAD: Content-Length is taken from the full body first, and the body
    // is dropped afterwards, so the header states the length a GET would have.
    res_.prepare_payload();
    if (req.method() == http::verb::head) res_.body().clear();
    if (reply.delay.count() > 0) {
      // write sets its own deadline after the wait, so a long delay does not use up kWriteTimeout.
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code) { self->write(); });
    } else {
      write();
    }
  }

  void write() {
    beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // Comes before the error check, so that a failed write ends the search as well. res_ is a
      // member because async_write refers to it until this handler runs.
      self->endSearch();
      if (ec) return;
      if (self->res_.need_eof()) return self->shutdown();
      self->read();
    });
  }

  void shutdown() {
    // A peer that never answers the TLS close holds the session for five seconds at most; the TCP
    // side is then shut down whatever the result.
    beast::get_lowest_layer(stream_).expires_after(5s);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  // The search being answered is no longer in flight once its answer is written (or never will be).
  void endSearch() {
    // The exchange empties searchToken_ before the call, so the destructor running after write's
    // handler does not count the same search down twice.
    if (searchToken_) market_.searchEnded(*std::exchange(searchToken_, std::nullopt));
  }

  // Declared before timer_, whose initializer asks this stream for its executor.
  beast::ssl_stream<beast::tcp_stream> stream_;
  std::optional<std::string> searchToken_;
  asio::steady_timer timer_;
  sim::Marketplace& market_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  sim::Response res_;
};

}  // namespace

int main(int argc, char** argv) {
  return sim::toolMain("marketplace-sim", kUsage, argc, argv, [&] {
    sim::Flags flags(argc, argv,
                     {"port", "cert", "key", "listings", "host", "port-file", "log", "sso-host", "drift-seed",
                      "drift-step-ms"},
                     {"gzip"});
    for (const char* required : {"port", "cert", "key", "listings"}) {
      if (!flags.has(required)) throw std::invalid_argument(std::string("--") + required + " is required");
    }
    auto port = static_cast<unsigned short>(flags.integer("port", 0, 0, 65535));
    auto host = asio::ip::make_address(flags.get("host", "127.0.0.1"));

    sim::MarketplaceOptions opts;
    opts.listingsPath = *flags.get("listings");
    opts.ssoHost = flags.get("sso-host", opts.ssoHost);
    opts.logPath = flags.get("log", "");
    opts.gzip = flags.has("gzip");
    // The seed alone turns drift on; without it --drift-step-ms has no effect. The step's lower
    // bound of 1 matters, as driftingListings divides by it.
    if (flags.has("drift-seed")) {
      opts.drift = sim::DriftSettings{};
      opts.drift->seed = static_cast<std::uint64_t>(flags.integer("drift-seed", 1, 0, 2147483647L));
      opts.driftStep = std::chrono::milliseconds(flags.integer("drift-step-ms", 60000, 1, 86400000));
    }
#ifndef SIM_HAVE_ZLIB
    if (opts.gzip) throw std::invalid_argument("--gzip: this build has no zlib");
#endif
    // Reads the listings file at once, so a faulty file ends the program before it starts to
    // listen.
    sim::Marketplace market(opts);

    ssl::context tls(ssl::context::tls_server);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    tls.use_certificate_chain_file(*flags.get("cert"));
    tls.use_private_key_file(*flags.get("key"), ssl::context::pem);

    sim::serveUntilStopped(host, port, flags.get("port-file"), [&](tcp::socket socket) {
      // The temporary shared_ptr dies with this statement, and the handshake handler made in start
      // keeps the session alive. tls and market are held by reference and live in this frame.
      std::make_shared<Session>(std::move(socket), tls, market)->start();
    });
    return 0;
  });
}
