/*
 * Runs a small HTTP server on a loopback port, plain or over TLS, that records requests and
 * answers with canned, sometimes broken, responses. start() opens the listening socket and a
 * thread whose accept loop serves one connection at a time, with one request on each. The request
 * is stored, the handler picks the response, and its delivery mode decides whether the answer is
 * whole, cut, stalled or absent. A mutex guards the request list and the active descriptor, which
 * stop() shares. Three small socket classes give ports that refuse, stay silent or never finish
 * connecting.
 */
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "common/text.hpp"

namespace pricing::testing {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
constexpr auto kMaxStall = std::chrono::seconds(15);

// One accepted connection, plain or TLS, with blocking reads and writes bounded by socket time-outs.
class Connection {
 public:
  // Takes over ssl, which is null for plain HTTP, but not fd: the accept loop closes that after
  // this object is gone, so the TLS shutdown still has an open socket.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_) {
      if (cleanClose_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }

  // Bytes read, 0 at end of stream or on failure.
  std::size_t readSome(char* buf, std::size_t n) {
    if (ssl_) {
      int got = SSL_read(ssl_, buf, static_cast<int>(n));
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        int put = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (put <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(put));
      } else {
        // MSG_NOSIGNAL makes a closed peer an error return here; SSL_write has no such flag and
        // relies on start() ignoring SIGPIPE.
        ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (put <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(put));
      }
    }
    return true;
  }

  // A cut connection ends without TLS close_notify, like a peer that died.
  void abortive() { cleanClose_ = false; }

 private:
  int fd_;
  SSL* ssl_;
  bool cleanClose_ = true;
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses the head (without its final blank line) into `req`; false when it is not a request.
bool parseHead(std::string_view head, RecordedRequest& req) {
  size_t eol = head.find("\r\n");
  req.requestLine = std::string(head.substr(0, eol));
  size_t sp1 = req.requestLine.find(' ');
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
  // /a?b=1. Without a first space the search starts at npos and finds nothing.
  size_t sp2 = req.requestLine.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = req.requestLine.substr(0, sp1);
  req.target = req.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return true;
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalsIgnoreAsciiCase(k, name)) return true;
  return false;
}

void setTimeouts(int fd) {
  // After 5 seconds a blocked read or write fails, so a silent client cannot hold the only serving
  // thread for good.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The table is built once, on first use. For empty input the start value and the final XOR cancel,
// giving 0.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void putLittleEndian(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// 127.0.0.1:port.
sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A TCP socket bound to a loopback port the system picks, listening with `backlog` when one is
// given: its descriptor (-1 when none was made) and the port (0 unless every step worked).
std::pair<int, std::uint16_t> loopbackSocket(std::optional<int> backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {fd, 0};
  sockaddr_in addr = loopbackAddress(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (backlog && ::listen(fd, *backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return {fd, 0};
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

std::vector<std::string> RecordedRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (equalsIgnoreAsciiCase(k, name)) out.push_back(v);
  return out;
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoreAsciiCase(k, name)) return v;
  return {};
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string gzipStored(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::string_view rest = data;
  do {
    // A stored block holds at most 65535 bytes, so 70000 bytes become blocks of 65535 and 4465,
    // the second marked last. Empty data still passes through once and yields one final block of
    // length 0.
    const std::size_t len = std::min<std::size_t>(rest.size(), 0xffff);
    const bool last = len == rest.size();
    out += static_cast<char>(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
    putLittleEndian(out, static_cast<std::uint32_t>(len), 2);
    // The format wants the length followed by its complement: 5 is written as 0x0005, then 0xfffa.
    putLittleEndian(out, static_cast<std::uint32_t>(~len & 0xffff), 2);
    out.append(rest.substr(0, len));
    rest.remove_prefix(len);
  } while (!rest.empty());
  putLittleEndian(out, crc32(data), 4);
  putLittleEndian(out, static_cast<std::uint32_t>(data.size()), 4);
  return out;
}

void TestHttpServer::SslCtxFree::operator()(void* ctx) const { SSL_CTX_free(static_cast<SSL_CTX*>(ctx)); }

TestHttpServer::TestHttpServer(Handler handler, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {}

TestHttpServer::~TestHttpServer() { stop(); }

std::expected<void, std::string> TestHttpServer::start() {
  // A client that hangs up while an answer is written must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return std::unexpected("SSL_CTX_new failed");
    sslCtx_.reset(ctx);
    if (SSL_CTX_use_certificate_chain_file(ctx, tls_->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls_->keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return std::unexpected("cannot load " + tls_->certFile + " / " + tls_->keyFile);
    }
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopbackAddress(0);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close(), which may change errno.
    std::string err = std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    return std::unexpected("bind/listen: " + err);
  }
  port_ = ntohs(addr.sin_port);
  // Cleared before the thread starts, or the loop would end at once after an earlier stop().
  stopping_ = false;
  thread_ = std::thread([this] { acceptLoop(); });
  return {};
}

void TestHttpServer::stop() {
  stopping_ = true;
  {
    // The accept loop must set activeFd_ to -1 under this same lock before it closes the
    // descriptor, so a number already closed and reused is never shut down here.
    std::lock_guard lock(mutex_);
    // Wakes a read or write blocked on the connection being served.
    if (activeFd_ >= 0) ::shutdown(activeFd_, SHUT_RDWR);
  }
  // The thread polls the listening socket, so it must have ended before that socket is closed.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

std::string TestHttpServer::url(std::string_view host, std::string_view target) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(target);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    setTimeouts(fd);
    {
      std::lock_guard lock(mutex_);
      activeFd_ = fd;
    }
    // stop() may have run between the poll and the registration above; it then found no fd to wake.
    if (!stopping_) serveConnection(fd);
    {
      std::lock_guard lock(mutex_);
      activeFd_ = -1;
    }
    ::close(fd);
  }
}

void TestHttpServer::serveConnection(int fd) {
  SSL* ssl = nullptr;
  if (sslCtx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_.get()));
    if (!ssl) return;
    SSL_set_fd(ssl, fd);
  }
  Connection conn(fd, ssl);
  if (!conn.handshake()) {
    ERR_clear_error();
    return;
  }

  std::string data;
  char buf[16 * 1024];
  size_t headEnd;
  // Searching all the data read so far also finds a blank line split between two reads. The size
  // is checked before each read, so the data can pass the limit by up to one buffer.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return;
    std::size_t got = conn.readSome(buf, sizeof buf);
    if (got == 0) return;
    data.append(buf, got);
  }
  RecordedRequest req;
  if (!parseHead(std::string_view(data).substr(0, headEnd), req)) return;
  std::size_t contentLength = 0;
  if (auto cl = req.header("Content-Length"); !cl.empty()) {
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), contentLength);
    // The whole value must be a number: "12x" stops before the end and is dropped, as is a length
    // above the limit, without being recorded or answered.
    if (ec != std::errc() || end != cl.data() + cl.size() || contentLength > kMaxBody) return;
  }
  // Reads may go past the head, so what follows the 4 bytes of the blank line already belongs to
  // the body.
  req.body = data.substr(headEnd + 4);
  while (req.body.size() < contentLength) {
    std::size_t got = conn.readSome(buf, sizeof buf);
    if (got == 0) return;
    req.body.append(buf, got);
  }
  // Drops bytes beyond the declared length; without a Content-Length that is 0 and the body is
  // recorded empty.
  req.body.resize(std::min(req.body.size(), contentLength));
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
  }

  // Runs on the server thread after the request is stored and without the lock, so a handler may
  // call requests() and will find its own request there.
  CannedResponse res = handler_(req);
  const std::string body = res.gzip ? gzipStored(res.body) : res.body;
  std::string head = "HTTP/1.1 " + res.status + "\r\n";
  for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
  if (res.gzip) head += "Content-Encoding: gzip\r\n";
  // The length is that of the full, possibly compressed body even when delivery cuts it, so the
  // client can tell that bytes are missing. A header set by the handler wins.
  if (!hasHeader(res.headers, "Content-Length")) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!hasHeader(res.headers, "Connection")) head += "Connection: close\r\n";
  head += "\r\n";

  auto stall = [&] {
    const auto until = std::chrono::steady_clock::now() + kMaxStall;
    // Short polls let stop() end the stall early; otherwise it lasts until the client leaves or
    // kMaxStall has passed.
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      // Anything readable now is the client leaving; this server expects nothing more from it.
      if (ready > 0 && conn.readSome(buf, sizeof buf) == 0) return;
    }
  };

  switch (res.delivery) {
    case Delivery::Whole:
      conn.writeAll(head + body);
      break;
    case Delivery::CloseMidBody:
      conn.writeAll(head + body.substr(0, res.cutAt));
      conn.abortive();
      break;
    case Delivery::StallMidBody:
      if (conn.writeAll(head + body.substr(0, res.cutAt))) stall();
      conn.abortive();
      break;
    case Delivery::NoAnswer:
      stall();
      conn.abortive();
      break;
  }
}

// Bound but not listening, so connections are refused while the port number stays taken.
RefusingPort::RefusingPort() { std::tie(fd_, port_) = loopbackSocket(std::nullopt); }

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

// The kernel completes connections up to the backlog by itself, so clients connect and then get no
// bytes.
SilentListener::SilentListener() { std::tie(fd_, port_) = loopbackSocket(8); }

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

StuckListener::StuckListener() {
  std::tie(fd_, port_) = loopbackSocket(0);
  if (port_ == 0) return;
  sockaddr_in addr = loopbackAddress(port_);
  // Connect until one connection does not complete: from then on the queue is full.
  for (int i = 0; i < 8 && !ready_; ++i) {
    // Non-blocking, so connect() returns at once and poll can bound the wait. The descriptors stay
    // open until the destructor because each one keeps its place in the queue.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) return;
    fillers_.push_back(c);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    if (errno != EINPROGRESS) return;
    pollfd p{c, POLLOUT, 0};
    // A 0 from poll means the attempt is still pending after 200 ms, which is the state wanted;
    // otherwise it has finished and the next filler is tried.
    ready_ = ::poll(&p, 1, 200) == 0;
  }
}

StuckListener::~StuckListener() {
  for (int c : fillers_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pricing::testing
