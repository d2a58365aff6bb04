/*
 * Checks that header names match in any letter case, and that a plain-text error replaces what an
 * earlier answer left in the headers.
 */
#include "net/http_message.hpp"

#include <gtest/gtest.h>

namespace pricing::net {
namespace {

TEST(Headers, NamesCompareWithoutCaseAndSetReplacesAll) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  // Both fields are still held here; the lookup gives the one added first.
  EXPECT_EQ(h.value("SET-COOKIE"), "a=1");
  h.set("SET-COOKIE", "c=3");
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.value("Set-Cookie"), "c=3");
  EXPECT_FALSE(h.get("Cookie").has_value());
}

TEST(PlainError, DropsLengthAndAddsLineFeed) {
  Response res;
  // A stale length: the new body has 11 bytes, line feed included.
  res.headers.set("Content-Length", "99");
  res.headers.set("Content-Type", "application/json");
  writePlainError(res, "invalid id", 400);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "invalid id\n");
  EXPECT_FALSE(res.headers.has("Content-Length"));
  EXPECT_EQ(res.headers.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers.value("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace pricing::net
