// The server's limits on one connection and on all of them, with small figures so each shows in
// well under a second.
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

namespace pricing::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::RawResponse;

class LimitedServer {
 public:
  explicit LimitedServer(ServerLimits limits) : server_(router_, limits) {
    router_.handle("/size", [](const Request& req, Response& res) { res.body = std::to_string(req.body.size()); });
    router_.handle("/throw", [](const Request&, Response&) -> void { throw std::runtime_error("handler broke"); });
    router_.handleAsync("/throw-async", [](const Request&, const std::shared_ptr<Response>&, Done) -> void {
      throw std::runtime_error("handler broke");
    });
    EXPECT_TRUE(server_.listen("0"));
    thread_ = std::thread([this] { (void)server_.run(); });
  }
  ~LimitedServer() {
    server_.stop();
    thread_.join();
  }
  unsigned short port() const { return server_.port(); }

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

}  // namespace
}  // namespace pricing::net
