// Requests built to break the server: each gets an answer or a closed connection, never the end of
// the process, and the next client on a fresh connection is served.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/service.hpp"

namespace pricing::testing {
namespace {

// Raw bytes go out on a connection of their own, the HTTP status is compared with the table, and
// then an ordinary request on another connection shows that the service is still there. This
// helper and post build a well-formed request around the one part that is hostile; cases whose
// framing itself is broken are written out in full. The second test turns from odd bytes to sheer
// number, with thousands of small requests in a single write.
std::string get(const std::string& extraHeaders) {
  return "GET /api/token/list HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

// The length is computed from the body, so the framing is right and only the content is put to the
// test. Each field in headers must bring its own CR LF, or it would run into Content-Length.
std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// status is the HTTP status, not the code inside a JSON body, so a request whose content is
// rejected can still expect 200. bytes is a std::string because one request carries a NUL.
struct Hostile {
  const char* name;
  std::string bytes;
  int status;  // 0: the connection may simply be closed
};

TEST(HostileRequests, EachIsAnsweredOrClosedAndTheServiceGoesOn) {
  RunningService svc;
  // The brackets balance, so this is valid JSON; a parser that calls itself for each level would
  // go 100,000 calls deep.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  // The oversized header's value alone is 1,048,576 + 5,000 = 1,053,576 bytes, 904 more than 1 MiB
  // and 4 KiB. The length 2^64 - 1 still fits 64 bits and is refused as too large (413), while the
  // chunk size does not fit and is malformed (400). In the last case, replace(4, 15, ...) swaps
  // the 15 characters of /api/token/list after "GET ".
  const Hostile cases[] = {
      // Beast's own field container throws for a value of 64 KiB or more.
      {"a 100,000-byte field value", get("X-Big: " + std::string(100000, 'a') + "\r\n"), 200},
      {"a 70,000-byte field name", get(std::string(70000, 'N') + ": v\r\n"), 200},
      {"a header section over 1 MiB and 4 KiB", get("X-Big: " + std::string((1 << 20) + 5000, 'a') + "\r\n"), 431},
      {"20,000 small fields", [] {
         std::string h;
         // All the fields together take just under 250,000 bytes, well below the header limit, so
         // it is their number that is tested and 200 is expected.
         for (int i = 0; i < 20000; ++i) h += "X-F" + std::to_string(i) + ": v\r\n";
         return get(h);
       }(), 200},
      {"a transfer coding the server does not read",
       "POST /api/goods/query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nisbn=\r\n0\r\n\r\n",
       501},
      {"chunked given twice", "POST /api/goods/query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       400},
      {"a chunk size beyond 64 bits",
       "POST /api/goods/query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n", 400},
      {"a declared length of 2^64 - 1", "POST /api/goods/query HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                        "18446744073709551615\r\n\r\n",
       413},
      {"two different lengths", "POST /api/goods/query HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"a garbage request line", "\x01\x02 / HTTP/1.1\r\n\r\n", 400},
      {"no version", "GET /api/token/list\r\n\r\n", 400},
      {"a NUL in the target", std::string("GET /api/\0token HTTP/1.1\r\nHost: x\r\n\r\n", 36), 400},
      {"JSON nested 100,000 deep", post("/api/token/add", "Content-Type: application/json\r\n", nested), 200},
      {"a number beyond every range in a form", post("/api/goods/query",
                                                     "Content-Type: application/x-www-form-urlencoded\r\n",
                                                     "isbn=1&query_index=" + std::string(5000, '9') +
                                                         "&min_price=1e999999&out_id=big"),
       200},
      {"a multipart body with no end", post("/api/config/price/set", "Content-Type: multipart/form-data; boundary=b\r\n",
                                            "--b\r\nContent-Disposition: form-data; name=\"new_price\"\r\n\r\n1"),
       200},
      {"a percent sign at the end of the path", get("").replace(4, 15, "/api/token/list%"), 404},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    {
      HttpConnection conn(svc.port());
      ASSERT_TRUE(conn.connected());
      // The result is not checked: the server may answer and close before it has taken in the
      // whole request, as with an oversized header.
      conn.send(c.bytes);
      RawResponse r = conn.next(std::chrono::seconds(20));
      if (c.status != 0) {
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 300);
      }
    }
    RawResponse after = svc.get("/api/token/list");
    // ASSERT ends the loop here, since with the service gone each later case would fail as well
    // and hide the one that did it.
    ASSERT_TRUE(after.ok) << "no answer after the request; stderr:\n" << svc.process().stderrText().substr(0, 2000);
    EXPECT_EQ(after.status, 200);
    ASSERT_TRUE(svc.process().running());
  }
}

// Requests answered at once, many to a read: each must be answered, in order, without the server
// going one call deeper per request.
TEST(HostileRequests, ThousandsOfPipelinedRequestsInOneWriteAreAllAnswered) {
  RunningService svc;
  constexpr int kRequests = 20000;
  std::string all;
  // Even positions expect 200 and odd ones 404, so a lost, doubled or swapped answer breaks the
  // pattern at once. The write comes to 610,000 bytes, 36 and 25 in turn.
  for (int i = 0; i < kRequests; ++i) all += (i % 2 ? "GET /nowhere HTTP/1.1\r\n\r\n" : "OPTIONS /api/token/list HTTP/1.1\r\n\r\n");
  HttpConnection conn(svc.port());
  ASSERT_TRUE(conn.send(all));
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    RawResponse r = conn.next(std::chrono::seconds(20));
    // Leaving at the first wrong answer keeps its position in answered, so the failure below shows
    // how far the server got.
    if (!r.ok || r.status != (answered % 2 ? 404 : 200)) break;
  }
  EXPECT_EQ(answered, kRequests);
  EXPECT_TRUE(svc.process().running());
}

}  // namespace
}  // namespace pricing::testing
