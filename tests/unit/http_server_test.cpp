// The server's limits on one connection and on all of them, with small figures so each shows in
// well under a second.
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

namespace pricing::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::RawResponse;

// A route whose handler runs on a worker and answers when it returns.
Route onWorker(std::function<void(const Request&, Response&)> f) {
  return {.runsOn = RunsOn::worker,
          .handler = [f = std::move(f)](Exchange& x) { f(x.req, x.res); },
          .access = 0,
          .method = {}};
}

class LimitedServer {
 public:
  explicit LimitedServer(ServerLimits limits, const std::function<void(Router&)>& moreRoutes = {})
      : server_(router_, limits) {
    if (moreRoutes) moreRoutes(router_);
    router_.handle("/size",
                   onWorker([](const Request& req, Response& res) { res.body = std::to_string(req.body.size()); }));
    router_.handle("/throw",
                   onWorker([](const Request&, Response&) -> void { throw std::runtime_error("handler broke"); }));
    router_.handle("/throw-async", {.runsOn = RunsOn::async,
                                    .handler = [](Exchange&) -> void { throw std::runtime_error("handler broke"); },
                                    .access = 0,
                                    .method = {}});
    EXPECT_TRUE(server_.listen("0"));
    thread_ = std::thread([this] { (void)server_.run(); });
  }
  ~LimitedServer() {
    server_.stop();
    thread_.join();
  }
  unsigned short port() const { return server_.port(); }
  void shutdown(std::chrono::steady_clock::duration grace) { server_.shutdown(grace); }

 private:
  Router router_;
  HttpServer server_;
  std::thread thread_;
};

std::string sizeRequest(size_t length, const std::string& body = "") {
  return "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
}

TEST(ServerDeadlines, AHeaderSentByTheByteIsCutAtItsDeadline) {
  LimitedServer server({.headerTimeout = 300ms, .idleTimeout = 10s});
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /size HTTP/1.1\r\n"));
  // One byte every 100 ms never lets the header finish; only the deadline over the whole header
  // ends it.
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    conn.send("X");
    closed = conn.closedWithin(100ms);
  }
  EXPECT_TRUE(closed);
}

TEST(ServerDeadlines, AnIdleKeptAliveConnectionIsClosedAfterItsDeadline) {
  LimitedServer server({.headerTimeout = 10s, .idleTimeout = 300ms});
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send(sizeRequest(0)));
  EXPECT_EQ(conn.next().status, 200);
  EXPECT_TRUE(conn.closedWithin(3s));
}

TEST(ServerDeadlines, ABodyThatStopsComingIsCut) {
  LimitedServer server({.bodyTimeout = 300ms});
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send(sizeRequest(10, "abc")));
  EXPECT_TRUE(conn.closedWithin(3s));
}

TEST(ServerLimits, ConnectionsAboveTheCapAreRefusedUntilOthersEnd) {
  LimitedServer server({.maxConnections = 2});
  auto first = std::make_unique<HttpConnection>(server.port());
  HttpConnection second(server.port());
  // Answers show that both are being served (and counted).
  for (HttpConnection* c : {first.get(), &second}) {
    ASSERT_TRUE(c->send(sizeRequest(0)));
    ASSERT_EQ(c->next().status, 200);
  }
  {
    HttpConnection third(server.port());
    RawResponse refused = third.next(3s);
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(third.closedWithin(3s));
  }
  first.reset();
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    HttpConnection again(server.port());
    again.send(sizeRequest(0));
    status = again.next(1s).status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(ServerLimits, BodiesBeyondTheSharedBudgetAreRefusedWhileOthersAreHeld) {
  LimitedServer server({.bodyBudget = 1000});
  HttpConnection holding(server.port());
  ASSERT_TRUE(holding.send(sizeRequest(600, "partial")));
  // The declared 600 bytes are held from the header on, so 600 more do not fit...
  int refused = 0;
  for (int i = 0; i < 50 && refused != 503; ++i) {
    HttpConnection other(server.port());
    other.send(sizeRequest(600, std::string(600, 'b')));
    refused = other.next(1s).status;
    if (refused != 503) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(refused, 503);
  // ... nor does a chunked body that grows past what is left.
  {
    HttpConnection chunked(server.port());
    chunked.send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + std::string(500, 'c') +
                 "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.next(3s).status, 503);
  }
  // Once the held body is complete and answered, its share is free again.
  ASSERT_TRUE(holding.send(std::string(593, 'a')));
  RawResponse done = holding.next();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "600");
  HttpConnection later(server.port());
  later.send(sizeRequest(600, std::string(600, 'b')));
  RawResponse served = later.next(3s);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "600");
}

// What the routes and the filter read from a request target as a client sent it: the path that is
// routed, the query, and the authority of the absolute form, which stands for the Host field.
TEST(ServerTargets, PathQueryAndAuthorityComeFromOneReadingOfTheTarget) {
  LimitedServer server({}, [](Router& router) {
    router.filter([](const Request& req, const Route*, Response& res) {
      res.body = req.path + "|" + req.rawQuery + "|" + (req.authority ? "[" + *req.authority + "]" : "none");
      return true;
    });
  });
  struct Case {
    const char* target;
    const char* seen;
  };
  const Case cases[] = {
      {"/api/token/list?a=1", "/api/token/list|a=1|none"},
      {"/a%2Fb?x=%20#frag", "/a/b|x=%20|none"},
      {"http://localhost:8080/api/token/list?a=1", "/api/token/list|a=1|[localhost:8080]"},
      {"HTTP://Evil.Example/api/token/list", "/api/token/list||[Evil.Example]"},
      {"https://[::1]:8080/api/token/list#x", "/api/token/list||[[::1]:8080]"},
      // The authority ends at the first "/", "?" or "#": a path inside the query or the fragment
      // is not routed.
      {"http://evil.example?/api/token/list", "/|/api/token/list|[evil.example]"},
      {"http://evil.example#/api/token/list", "/||[evil.example]"},
      {"http://localhost", "/||[localhost]"},
      {"http:///api/token/list", "/api/token/list||[]"},
      {"http://localhost@evil.example/api/token/list", "/api/token/list||[localhost@evil.example]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawResponse r = conn.next(3s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.seen);
  }
}

// What a handler saw of where it ran: the network thread or a worker, whether the connection
// watched its client, and the answer as it found it.
std::string seen(const Exchange& x) {
  return std::string(x.onNetworkThread() ? "network" : "worker") + (x.req.clientGone ? ",watched" : "") +
         (x.res.body.empty() ? "" : ",found:" + x.res.body);
}

// Each route runs where it says, and its answer comes back from there on the same connection.
TEST(ServerRoutes, EachHandlerRunsWhereItsRouteSays) {
  auto route = [](RunsOn runsOn, Handler handler) {
    return Route{.runsOn = runsOn, .handler = std::move(handler), .access = 0, .method = {}};
  };
  std::jthread* completer = nullptr;  // completes /later's answer
  LimitedServer server({}, [&](Router& router) {
    router.handle("/network", route(RunsOn::network, [](Exchange& x) { x.res.body = seen(x); }));
    router.handle("/worker", route(RunsOn::worker, [](Exchange& x) { x.res.body = seen(x); }));
    // Declines on the network thread, as a read that would wait does: the same handler runs again
    // on a worker, with the answer as the network thread left it.
    router.handle("/moves", route(RunsOn::network, [](Exchange& x) {
                    if (x.onNetworkThread()) return x.toWorker();
                    x.res.body = "moved:" + seen(x);
                  }));
    // The answer goes out only once the completion is called, here from another thread.
    router.handle("/later", route(RunsOn::async, [&completer](Exchange& x) {
                    x.res.body = "started:" + seen(x);
                    *completer = std::jthread([answer = x.answer(), done = x.done()] {
                      std::this_thread::sleep_for(50ms);
                      answer->body += ",completed";
                      done();
                    });
                  }));
    router.handle("/at-once", route(RunsOn::async, [](Exchange& x) {
                    x.res.body = seen(x);
                    x.done()();
                  }));
    // Headers the filter adds stay in the answer whatever thread finishes it.
    router.filter([](const Request&, const Route* r, Response& res) {
      if (r != nullptr) res.headers.set("X-Screened", "yes");
      return false;
    });
  });
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/network", "network"},
      {"/worker", "worker,watched"},
      {"/moves", "moved:worker,watched"},
      {"/later", "started:network,completed"},
      {"/at-once", "network"},
  };
  // Declared after the server: joined before the server goes.
  std::jthread laterThread;
  completer = &laterThread;
  HttpConnection conn(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(conn.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawResponse r = conn.next(3s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("X-Screened"), "yes");
  }
}

TEST(ServerFaults, AHandlerThatThrowsGetsA500AndTheServerGoesOn) {
  LimitedServer server({});
  for (const char* path : {"/throw", "/throw-async"}) {
    SCOPED_TRACE(path);
    HttpConnection conn(server.port());
    conn.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.next(3s).status, 500);
    EXPECT_TRUE(conn.closedWithin(3s));
    HttpConnection next(server.port());
    next.send(sizeRequest(2, "ok"));
    EXPECT_EQ(next.next(3s).body, "2");
  }
}

// A body answered in pieces: what the source has given so far, and whether the server has dropped it.
struct SourceLog {
  std::atomic<int> pulls{0};
  std::atomic<bool> dropped{false};
};

// Sets the flag when the last copy of the source goes.
struct DropFlag {
  explicit DropFlag(std::shared_ptr<SourceLog> l) : log(std::move(l)) {}
  ~DropFlag() { log->dropped = true; }
  std::shared_ptr<SourceLog> log;
};

// A route answering "head;" then the pieces in order (the last one ends the body), each after
// `pause`; an error in place of the piece at `failAt`.
void streamRoute(Router& router, const std::string& path, std::vector<std::string> pieces,
                 std::shared_ptr<SourceLog> log, std::chrono::milliseconds pause = 0ms, int failAt = -1) {
  router.handle(path, onWorker([=](const Request&, Response& res) {
    res.headers.set("Content-Type", "text/plain");
    res.body = "head;";
    auto flag = std::make_shared<DropFlag>(log);
    res.more = [=](std::string& piece) -> Result<bool> {
      const int i = log->pulls++;
      (void)flag;
      std::this_thread::sleep_for(pause);
      if (i == failAt) return fail("store: disk I/O error");
      piece = pieces[static_cast<size_t>(i)];
      return static_cast<size_t>(i) + 1 < pieces.size();
    };
  }));
}

// A route whose body never ends: 64 KiB pieces for as long as they are asked for.
void endlessRoute(Router& router, std::shared_ptr<SourceLog> log) {
  router.handle("/endless", onWorker([=](const Request&, Response& res) {
    auto flag = std::make_shared<DropFlag>(log);
    res.more = [=](std::string& piece) -> Result<bool> {
      (void)flag;
      ++log->pulls;
      piece.assign(64 * 1024, 'x');
      return true;
    };
  }));
}

// Waits until the source has not been asked for a piece for `still`; false when that does not
// happen within the limit.
bool pullsSettle(const SourceLog& log, std::chrono::milliseconds still, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  int seen = log.pulls;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    if (int now = log.pulls; now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= still) {
      return true;
    }
  }
  return false;
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return pred();
}

bool becomesTrue(const std::atomic<bool>& flag) { return within(5s, [&] { return flag.load(); }); }

// Empty pieces in between must not end the body (a chunk of size 0 is the end), and a body that
// ends with an empty piece still gets its end; the connection goes on after either.
TEST(StreamedBody, ChunkedForHttp11AndTheConnectionGoesOn) {
  auto log = std::make_shared<SourceLog>();
  auto emptyEnd = std::make_shared<SourceLog>();
  LimitedServer server({}, [&](Router& r) {
    streamRoute(r, "/pieces", {"one,", "", "two,", std::string(100000, 'z')}, log);
    streamRoute(r, "/empty-end", {"only", ""}, emptyEnd);
  });
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawResponse first = conn.next(5s);
  ASSERT_TRUE(first.ok) << first.raw.substr(0, 300);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(first.hasHeader("Content-Length"));
  EXPECT_EQ(first.header("Content-Type"), "text/plain");
  EXPECT_EQ(first.body, "head;one,two," + std::string(100000, 'z'));
  EXPECT_EQ(log->pulls, 4);
  EXPECT_TRUE(becomesTrue(log->dropped));

  ASSERT_TRUE(conn.send("GET /empty-end HTTP/1.1\r\nHost: x\r\n\r\n" + sizeRequest(2, "ok")));
  RawResponse second = conn.next(5s);
  EXPECT_EQ(second.body, "head;only");
  EXPECT_TRUE(second.raw.ends_with("\r\n0\r\n\r\n")) << second.raw;
  EXPECT_EQ(conn.next(5s).body, "2");
}

TEST(StreamedBody, Http10ClientsGetTheBodyUntilTheConnectionCloses) {
  auto log = std::make_shared<SourceLog>();
  LimitedServer server({}, [&](Router& r) { streamRoute(r, "/pieces", {"one,", "", "two"}, log); });
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /pieces HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  RawResponse r = conn.untilClosed(5s);
  ASSERT_TRUE(r.ok) << r.raw;
  EXPECT_EQ(r.raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r.raw;
  EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(r.hasHeader("Content-Length"));
  EXPECT_EQ(r.body, "head;one,two");
}

// A failure after part of the body is out cannot be answered any more: the body stops short of
// its end, and the client can tell.
TEST(StreamedBody, ASourceThatFailsCutsTheBodyShort) {
  auto log = std::make_shared<SourceLog>();
  LimitedServer server({}, [&](Router& r) { streamRoute(r, "/pieces", {"one,", "two,", "three"}, log, 0ms, 1); });
  HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send("GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(conn.next(5s).ok);
  EXPECT_EQ(log->pulls, 2);
  EXPECT_TRUE(becomesTrue(log->dropped));
}

// A client that stops reading holds up the source (no more pieces are made than the sockets hold),
// and one that then goes away ends it: no further piece is asked for.
TEST(StreamedBody, AReaderThatStopsHoldsTheSourceAndOneThatLeavesEndsIt) {
  auto log = std::make_shared<SourceLog>();
  LimitedServer server({}, [&](Router& r) { endlessRoute(r, log); });
  auto conn = std::make_unique<HttpConnection>(server.port());
  ASSERT_TRUE(conn->send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(pullsSettle(*log, 500ms)) << log->pulls;
  const int held = log->pulls;
  EXPECT_GT(held, 0);
  // What the two sockets' buffers take, far below what an unchecked source would have made.
  EXPECT_LT(held * 64 * 1024, 64 << 20) << held;
  conn.reset();
  EXPECT_TRUE(becomesTrue(log->dropped));
  EXPECT_LE(log->pulls, held + 1);
}

TEST(StreamedBody, ShutdownWaitsForAStreamWithinItsGraceAndCutsOneThatOutlastsIt) {
  {
    // Five slow pieces, well within the grace: the client gets them all.
    auto log = std::make_shared<SourceLog>();
    LimitedServer server({}, [&](Router& r) { streamRoute(r, "/slow", {"1", "2", "3", "4", "5"}, log, 60ms); });
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The header is out and the source at work.
    ASSERT_TRUE(within(5s, [&] { return log->pulls > 0; }));
    auto stopped = std::async(std::launch::async, [&] { server.shutdown(5s); });
    RawResponse r = conn.next(5s);
    EXPECT_EQ(r.body, "head;12345");
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  }
  {
    // A client that never reads an endless body: shutdown ends at its grace all the same.
    auto log = std::make_shared<SourceLog>();
    LimitedServer server({}, [&](Router& r) { endlessRoute(r, log); });
    HttpConnection conn(server.port());
    ASSERT_TRUE(conn.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(pullsSettle(*log, 200ms));
    const auto start = std::chrono::steady_clock::now();
    server.shutdown(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

// A handler on a worker that works until the test lets it answer, or until its client has gone.
struct Watched {
  std::atomic<bool> started{false}, release{false}, answered{false}, sawGone{false};
};

void watchedRoute(Router& router, std::shared_ptr<Watched> w) {
  router.handle("/watched", onWorker([w](const Request& req, Response& res) {
    w->started = true;
    within(5s, [&] { return w->release.load() || req.clientHasGone(); });
    w->sawGone = req.clientHasGone();
    res.body = "answered";
    w->answered = true;
  }));
}

// A handler can ask whether its client is still there: one that closed, reset or ended its
// sending side has gone; one that waits, or that already sent its next request, has not, and gets
// its answers in order on the same connection.
TEST(ClientGone, AHandlerOnAWorkerSeesItsClientLeave) {
  enum class Client { closes, resets, endsSending, waits, pipelines };
  struct Case {
    const char* name;
    Client client;
    bool gone;
  };
  const Case cases[] = {
      {"closes", Client::closes, true},
      {"resets", Client::resets, true},
      {"ends its sending side", Client::endsSending, true},
      {"waits", Client::waits, false},
      {"sends its next request early", Client::pipelines, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<Watched>();
    LimitedServer server({}, [&](Router& r) { watchedRoute(r, w); });
    auto conn = std::make_unique<HttpConnection>(server.port());
    std::string bytes = "GET /watched HTTP/1.1\r\nHost: x\r\n\r\n";
    if (c.client == Client::pipelines) bytes += sizeRequest(2, "ok");
    ASSERT_TRUE(conn->send(bytes));
    ASSERT_TRUE(within(5s, [&] { return w->started.load(); }));
    switch (c.client) {
      case Client::closes: conn.reset(); break;
      case Client::resets: conn->reset(); break;
      case Client::endsSending: conn->endSending(); break;
      case Client::waits:
      case Client::pipelines: break;
    }
    if (c.gone) {
      // The handler stops waiting on its own: nobody releases it.
      EXPECT_TRUE(becomesTrue(w->answered));
      EXPECT_TRUE(w->sawGone);
      continue;
    }
    // Time for the connection to see what there is to see before the handler answers.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(w->answered);
    w->release = true;
    EXPECT_EQ(conn->next(5s).body, "answered");
    EXPECT_FALSE(w->sawGone);
    if (c.client == Client::pipelines) {
      EXPECT_EQ(conn->next(5s).body, "2");
    }
    // The connection reads on as usual after the watch.
    ASSERT_TRUE(conn->send(sizeRequest(3, "abc")));
    EXPECT_EQ(conn->next(5s).body, "3");
  }
}

}  // namespace
}  // namespace pricing::net
