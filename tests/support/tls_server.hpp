#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pricing::testing {

// One request exactly as it arrived on the wire.
struct RecordedRequest {
  std::string requestLine;  // "GET /p?a=1 HTTP/1.1"
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;

  // Every value of the field, name compared without case.
  std::vector<std::string> values(std::string_view name) const;
  // First value of the field; empty when absent.
  std::string header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

// How the server delivers an answer.
enum class Delivery {
  Whole,         // status line, fields, the whole body, close
  CloseMidBody,  // announces the whole length, sends `cutAt` body bytes and drops the connection
  StallMidBody,  // sends `cutAt` body bytes, then nothing until the client leaves or the server stops
  NoAnswer,      // reads the request and never answers
};

struct CannedResponse {
  std::string status = "200 OK";  // status line after "HTTP/1.1 ", sent as it is
  // Sent in this order; Content-Length and "Connection: close" are added when absent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;  // body sent gzip-encoded with "Content-Encoding: gzip"
  Delivery delivery = Delivery::Whole;
  std::size_t cutAt = 0;  // body bytes sent before a cut or a stall
};

// A gzip member holding `data` in stored (uncompressed) deflate blocks: a valid gzip stream that
// needs no zlib on our side.
std::string gzipStored(std::string_view data);

struct TlsFiles {
  std::string certFile;  // PEM chain
  std::string keyFile;   // PEM private key
};

// A loopback HTTP/1.1 server on its own thread, plain or TLS, one connection at a time, one request
// per connection. It records every request that reached it and answers from the handler, which runs
// on the server thread. Sockets carry 5 s time-outs, so nothing waits without bound.
class TestHttpServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  explicit TestHttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~TestHttpServer();  // stops
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts the thread.
  std::expected<void, std::string> start();
  // Ends a stalled answer, stops accepting and joins the thread; returns within about a second.
  void stop();

  std::uint16_t port() const { return port_; }
  // "https://<host>:<port><target>" ("http" for a plain server).
  std::string url(std::string_view host, std::string_view target) const;
  // Copies of the requests recorded so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Connections accepted, including those whose TLS handshake failed.
  int connections() const { return connections_.load(); }

 private:
  struct SslCtxFree {
    void operator()(void* ctx) const;
  };

  void acceptLoop();
  void serveConnection(int fd);

  Handler handler_;
  std::optional<TlsFiles> tls_;
  std::unique_ptr<void, SslCtxFree> sslCtx_;  // SSL_CTX, kept opaque to spare users the OpenSSL headers
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};

  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  int activeFd_ = -1;                      // guarded by mutex_; the connection being served
};

// A loopback port nobody listens on, for the holder's lifetime: the socket is bound but never
// listens, so connecting is refused and no other test can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }  // 0 when no port could be reserved

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that listens but never accepts: the kernel completes the TCP handshake, so a
// client counts as connected, and then nothing is ever read or answered (not even a TLS hello).
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }  // 0 when no port could be opened

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port whose accept queue is full: the kernel drops new connection requests, so a
// client's TCP connect hangs until its own time-out. ready() tells whether the kernel here behaves so.
class StuckListener {
 public:
  StuckListener();
  ~StuckListener();
  StuckListener(const StuckListener&) = delete;
  StuckListener& operator=(const StuckListener&) = delete;
  std::uint16_t port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  int fd_ = -1;
  std::vector<int> fillers_;  // connections that fill the queue
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace pricing::testing
