// How the program reads requests and writes answers on one connection, byte by byte: bodies that
// come with the header, after it or in pieces, pipelined and chunked requests, "100-continue", and
// the answers that end a connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {

std::string head(const std::string& extra) {
  return "POST /api/goods/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         extra + "\r\n";
}

std::string registration(const std::string& outID) {
  std::string body = "isbn=9787020002207&out_id=" + outID;
  return head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// The out_id stored under the id that a registration's answer carries; empty when it has none.
std::string storedOutID(const std::string& db, const RawResponse& r) {
  auto at = r.body.find("\"id\":");
  if (at == std::string::npos) return {};
  long id = std::strtol(r.body.c_str() + at + 5, nullptr, 10);
  return firstRow(db, "SELECT out_id FROM goods_pricing WHERE id = " + std::to_string(id));
}

struct Exchange {
  const char* name;
  std::vector<std::string> writes;  // sent in this order, 100 ms apart
  std::vector<int> statuses;        // the answers, in order
  std::vector<std::string> outIDs;  // the out_id stored for each 200 answer
  bool closes;                      // the program ends the connection after the last answer
};

TEST(HttpFraming, RequestsInAnyPiecesGetTheirAnswersInOrder) {
  RunningService svc;
  const std::string split = registration("split");
  const Exchange cases[] = {
      {"header and body in one write", {registration("one")}, {200}, {"one"}, false},
      {"body a moment after the header",
       {split.substr(0, split.find("\r\n\r\n") + 4), split.substr(split.find("\r\n\r\n") + 4)},
       {200},
       {"split"},
       false},
      {"header and body cut anywhere",
       {split.substr(0, 20), split.substr(20, split.size() - 25), split.substr(split.size() - 5)},
       {200},
       {"split"},
       false},
      {"two requests in one write", {registration("first") + registration("second")}, {200, 200}, {"first", "second"},
       false},
      {"chunked body in two chunks",
       {head("Transfer-Encoding: chunked\r\n") + "5\r\nisbn=\r\nc\r\n1&out_id=chu\r\n0\r\n\r\n"},
       {200},
       {"chu"},
       false},
      {"100-continue",
       {head("Expect: 100-continue\r\nContent-Length: 17\r\n"), "isbn=1&out_id=exp"},
       {100, 200},
       {"exp"},
       false},
      {"Connection: close", {head("Connection: close\r\nContent-Length: 17\r\n") + "isbn=1&out_id=cls"}, {200}, {"cls"},
       true},
      {"declared body over the limit", {head("Content-Length: 67108865\r\n")}, {413}, {}, true},
      {"bad chunk size", {head("Transfer-Encoding: chunked\r\n") + "zz\r\n"}, {400}, {}, true},
  };
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(svc.port());
    ASSERT_TRUE(conn.connected());
    std::vector<RawResponse> answers;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(conn.send(c.writes[i]));
      // "100 Continue" comes before the body is sent.
      if (i + 1 < c.writes.size() && c.statuses.front() == 100 && answers.empty()) answers.push_back(conn.next());
    }
    while (answers.size() < c.statuses.size()) answers.push_back(conn.next());
    std::vector<int> statuses;
    std::vector<std::string> outIDs;
    for (const RawResponse& r : answers) {
      statuses.push_back(r.ok ? r.status : 0);
      if (r.status == 200) outIDs.push_back(storedOutID(svc.dbPath(), r));
    }
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(outIDs, c.outIDs);
    if (c.closes) {
      EXPECT_TRUE(conn.closedWithin(std::chrono::seconds(5)));
    } else {
      // The connection is still good for another request.
      ASSERT_TRUE(conn.send(registration("again")));
      RawResponse again = conn.next();
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(storedOutID(svc.dbPath(), again), "again");
    }
  }
}

}  // namespace
}  // namespace pricing::testing
