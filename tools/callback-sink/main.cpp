// callback-sink: a plain-HTTP endpoint on loopback that writes down every request it gets, one
// JSON line each ({"method","target","headers":[[name,value],...],"body"}), and answers a fixed
// status with the body "ok" -- or, with --no-answer, keeps the connection open without replying.

#include <iostream>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "serve.hpp"
#include "support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A larger body fails the read, so it leaves no line in the file and gets no answer.
constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;

const char* kUsage =
    "usage: callback-sink --port N --out file [--port-file path] [--host 127.0.0.1]\n"
    "                     [--status 200] [--no-answer]\n";

struct Settings {
  std::string out;
  unsigned status = 200;
  bool answer = true;
};

// Handles one connection, a request at a time: read, record, answer, read again. The handler of
// the pending operation owns the session, which ends once a handler starts nothing new.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Settings& settings) : socket_(std::move(socket)), settings_(settings) {}

  void read() {
    // Parsers cannot be reused for a second message, so this replaces the previous one; bytes
    // already read past that message remain in buffer_.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    sim::Request req = parser_->release();
    // The record is attempted before any answer is sent, and also when --no-answer is set. A
    // failure goes to stderr and the client is answered as usual.
    try {
      sim::appendLine(settings_.out, sim::dumpJson(sim::recordOf(req)));
    } catch (const std::exception& e) {
      std::cerr << "callback-sink: " << e.what() << '\n';
    }
    // Without an answer the next read just waits for the peer to give up and close.
    if (!settings_.answer) return read();

    // Kept in the session, since the write is still using it after onRead returns.
    res_ = sim::Response{static_cast<http::status>(settings_.status), req.version()};
    res_.set(http::field::server, "callback-sink");
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = "ok";
    res_.keep_alive(req.keep_alive());
    res_.prepare_payload();
    http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code wec, std::size_t) {
      if (wec) return;
      // If the response's end is marked by closing, the sending side is shut down and no further
      // read follows.
      if (self->res_.need_eof()) {
        beast::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  tcp::socket socket_;
  // Refers to the Settings in main, which must outlive the sessions.
  const Settings& settings_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  sim::Response res_;
};

}  // namespace

int main(int argc, char** argv) {
  return sim::toolMain("callback-sink", kUsage, argc, argv, [&] {
    sim::Flags flags(argc, argv, {"port", "port-file", "out", "status", "host"}, {"no-answer"});
    // Checked first because the value of "out" is dereferenced below without another test.
    for (const char* required : {"port", "out"}) {
      if (!flags.has(required)) throw std::invalid_argument(std::string("--") + required + " is required");
    }
    Settings settings;
    settings.out = *flags.get("out");
    // The range begins at 200, which keeps out the interim 1xx statuses that would not complete an
    // exchange.
    settings.status = static_cast<unsigned>(flags.integer("status", 200, 200, 599));
    settings.answer = !flags.has("no-answer");
    auto port = static_cast<unsigned short>(flags.integer("port", 0, 0, 65535));
    auto host = asio::ip::make_address(flags.get("host", "127.0.0.1"));
    // make_shared comes before read(), which needs an owning shared_ptr to exist.
    sim::serveUntilStopped(host, port, flags.get("port-file"), [&](tcp::socket socket) {
      std::make_shared<Session>(std::move(socket), settings)->read();
    });
    return 0;
  });
}
