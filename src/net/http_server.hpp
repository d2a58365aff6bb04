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

// Called once an answer given later is complete; from any thread.
using Done = std::function<void()>;

// Where a route's handler runs; each route says so when it is added.
enum class RunsOn {
  // A worker thread, where waiting (for the database, a lock, a peer) holds up no other
  // connection. The handler may ask whether its client has gone (Request::clientHasGone).
  worker,
  // The network thread that read the request, which saves two thread hand-offs; a network thread
  // that waited would hold up every connection it serves. A handler that would have to wait there
  // calls Exchange::toWorker, leaving the answer untouched, and runs again on a worker.
  network,
  // Started on the network thread, which it must not hold up either; the answer goes out when the
  // completion (Exchange::done) is called, from whichever thread finishes the work.
  async,
};

// One request in the hands of its route's handler. The answer holds what the filter put there
// already (headers that every answer of the route carries); it goes out when the handler returns,
// or for an async route when the completion is called.
class Exchange {
 public:
  Exchange(Request& request, std::shared_ptr<Response> answer, bool onNetworkThread, Done done = {})
      : req(request), res(*answer), answer_(std::move(answer)), onNetworkThread_(onNetworkThread),
        done_(std::move(done)) {}

  // The handler may take the request's body: a large body need not be held twice while it is
  // decoded. The request stays alive until the answer is written.
  Request& req;
  Response& res;

  bool onNetworkThread() const { return onNetworkThread_; }
  // The answer as shared by whoever completes it later (async routes).
  const std::shared_ptr<Response>& answer() const { return answer_; }
  // Async routes only (empty elsewhere): call it once res is complete, once, from any thread.
  const Done& done() const { return done_; }
  // On the network thread: answering now would mean waiting. res must be as the handler found it.
  void toWorker() { toWorker_ = true; }
  bool movedToWorker() const { return toWorker_; }

 private:
  std::shared_ptr<Response> answer_;
  bool onNetworkThread_;
  Done done_;
  bool toWorker_ = false;
};

// The one handler type, whatever thread the route runs on.
using Handler = std::function<void(Exchange&)>;

struct Route {
  RunsOn runsOn = RunsOn::worker;
  Handler handler;
  // What the filter knows of the route beyond its path: the kind of access the application gave
  // it (its own numbering, 0 unless set), and the one method it takes (empty: every method
  // reaches the handler). The router itself enforces neither.
  int access = 0;
  std::string method;
};

// Looks at every request before its route runs, unknown paths included (route is then nullptr).
// It runs on the network thread that read the request, so it must be quick. Returns true when it
// has answered the request itself; otherwise what it put in res stays in the route's answer.
using Filter = std::function<bool(const Request&, const Route* route, Response&)>;

// Exact-path route table; other paths get 404 "404 page not found\n" as plain text.
class Router {
 public:
  using Route = net::Route;

  void handle(std::string path, Route route);
  // One filter for every request; set before serving starts.
  void filter(Filter f);
  // The route of a path; nullptr for an unknown path.
  const Route* find(const std::string& path) const;
  // What comes before a route's handler: the filter, then the 404 of an unknown path. True when
  // that answered (res then holds the answer and no handler runs).
  bool screen(const Request& req, const Route* route, Response& res) const;
  // Answers a request without a socket, on the calling thread, the way the server does: the
  // screen, then the handler (once more as on a worker when it moves there). done is called once
  // res is complete: before this returns, unless an async route's work completes it later. For
  // tests and tools.
  void serve(Request& req, const std::shared_ptr<Response>& res, Done done = [] {}) const;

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
