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

// Says whether a handler may run right now on the network thread that read its request.
using InlineWhen = std::function<bool()>;

// Exact-path route table; other paths get 404 "404 page not found\n" as plain text.
//
// A handler runs on a worker thread unless its route has an InlineWhen that answers true when the
// request arrives: then it runs on the network thread itself, which saves two thread hand-offs
// per request. Only quick handlers that cannot wait on a peer or a commit at that moment qualify;
// a network thread that waits holds up every connection it serves.
class Router {
 public:
  void handle(std::string path, Handler h, InlineWhen inlineWhen = {});
  void serve(const Request& req, Response& res) const;
  // Whether serve() may run on the network thread for this path now (unknown paths: the 404 is
  // immediate).
  bool servesInline(const std::string& path) const;

 private:
  struct Route {
    Handler handler;
    InlineWhen inlineWhen;
  };
  std::unordered_map<std::string, Route> routes_;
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
