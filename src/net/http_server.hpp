#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/error.hpp"
#include "net/http_message.hpp"

namespace pricing::net {

using Handler = std::function<void(const Request&, Response&)>;

// Exact-path route table; other paths get 404 "404 page not found\n" as plain text.
class Router {
 public:
  void handle(std::string path, Handler h);
  void serve(const Request& req, Response& res) const;

 private:
  std::unordered_map<std::string, Handler> routes_;
};

struct ServerLimits {
  size_t bodyLimit = 64u << 20;    // larger bodies get 413 and the connection is closed
  size_t headerLimit = 1u << 20;
};

// Plain HTTP/1.1 with keep-alive. Sockets are served asynchronously by a small pool of I/O
// threads; handlers run on worker threads that are started as needed, so a handler that waits
// (a login to the marketplace, a commit) never holds up another connection.
class HttpServer {
 public:
  HttpServer(const Router& router, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds every local interface at the port text (empty text: any free port). Error text names the
  // address: "listen tcp :8080: bind: address already in use".
  Status listen(const std::string& port);
  // The bound port, after listen.
  unsigned short port() const;
  // Serves until stop(); returns an error when serving fails.
  Status run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pricing::net
