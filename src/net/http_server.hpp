#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/error.hpp"
#include "net/http_message.hpp"

namespace pricing::net {

using Handler = std::function<void(const Request&, Response&)>;

// A handler's form that never waits, run on the network thread that read the request: it answers
// and returns true, or returns false without touching res when answering would mean waiting (for
// a lock another thread holds, a commit, a peer); the plain handler then runs on a worker.
using QuickHandler = std::function<bool(const Request&, Response&)>;

// Called once an answer given later is complete; from any thread.
using Done = std::function<void()>;
// A handler whose answer may come later. It runs on the network thread that read the request and
// must not wait there: it starts its work, and whoever finishes it fills *res and calls done. The
// request stays alive until the answer is written, and the handler may take its body (a large body
// need not be held twice while it is decoded).
using AsyncHandler = std::function<void(Request&, const std::shared_ptr<Response>& res, Done done)>;

// Looks at a request before it is routed, unknown paths included. It runs on the network thread
// that read the request, so it must be quick. Returns true when it has answered the request itself.
using Filter = std::function<bool(const Request&, Response&)>;

// Exact-path route table; other paths get 404 "404 page not found\n" as plain text.
//
// A plain handler runs on a worker thread. A route may also have a QuickHandler, tried first on the
// network thread itself, which saves two thread hand-offs per request when it can answer; a
// network thread that waited would hold up every connection it serves.
class Router {
 public:
  struct Route {
    Handler handler;
    QuickHandler quick;
    AsyncHandler async;  // set instead of handler for routes added with handleAsync
  };

  void handle(std::string path, Handler h, QuickHandler quick = {});
  void handleAsync(std::string path, AsyncHandler h);
  // One filter for every request; set before serving starts.
  void filter(Filter f);
  // Runs the filter: true when it answered (then res holds the answer and no route runs).
  bool screen(const Request& req, Response& res) const { return filter_ && filter_(req, res); }
  // The route of a path; nullptr for an unknown path.
  const Route* find(const std::string& path) const;
  // Runs a plain route's handler, or answers 404 for no route.
  static void serve(const Route* route, const Request& req, Response& res);

 private:
  std::unordered_map<std::string, Route> routes_;
  Filter filter_;
};

struct ServerLimits {
  size_t bodyLimit = 64u << 20;  // larger bodies get 413 and the connection is closed
  // The whole header section (request line and fields), as Go's server allows it: 1 MiB and 4 KiB
  // of slack. More gets 431 and the connection is closed.
  size_t headerLimit = (1u << 20) + 4096;
  // The bodies of every connection held in memory at once; a request that would pass it gets 503
  // before its body is read, and nothing of it is stored.
  size_t bodyBudget = 256u << 20;
  // Connections served at once; one more is answered 503 and closed.
  size_t maxConnections = 10000;
  // How long a client may take to send a request's header (from its connection, or from the first
  // byte of a request after a kept-alive answer), stay idle between requests, leave a body without
  // a byte, and leave an answer unread.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration bodyTimeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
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

  // Binds the port text (empty text: any free port) on one local address, an IP address as text
  // ("127.0.0.1", "::1"), or on every local interface when the address is empty. Error text names
  // the address: "listen tcp :8080: bind: address already in use",
  // "listen tcp [::1]:8080: bind: cannot assign requested address".
  Status listen(const std::string& port, const std::string& bindAddress = {});
  // The bound port, after listen.
  unsigned short port() const;
  // Serves until stop(); returns an error when serving fails.
  Status run();
  // Ends run() at once, whatever is in progress.
  void stop();
  // Ends serving in order: no new connection is taken, the requests in progress on workers or
  // asynchronous handlers get up to grace to be answered, then stop(). Handlers still running are
  // waited for when the server is destroyed.
  void shutdown(std::chrono::steady_clock::duration grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pricing::net
