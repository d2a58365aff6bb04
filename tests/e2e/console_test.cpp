// The web console as the real program serves it: "/" leads to it, every file built in comes with
// its type and policy and without the key, while the API beside it still asks for the key and
// every other path keeps its exact 404.
#include <gtest/gtest.h>

#include <string>

#include "app/console.hpp"
#include "support/service.hpp"

namespace pricing::testing {
namespace {

const char* const kNineRoutes[] = {"/api/goods/query",  "/api/token/add",       "/api/token/list",
                                   "/api/token/delete", "/api/token/update",    "/api/token/enabled",
                                   "/api/lorvo/login",  "/api/config/price/get", "/api/config/price/set"};

void expectExact404(const RawResponse& r, const std::string& what) {
  EXPECT_EQ(r.status, 404) << what;
  EXPECT_EQ(r.body, "404 page not found\n") << what;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_FALSE(r.hasHeader("Content-Security-Policy")) << what;
}

TEST(Console, EveryBuiltInFileIsServedWithoutTheKeyWhileTheApiStillAsksForIt) {
  const std::string key = "console-k3y-0123456789abcdef";
  for (bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "api_key set" : "no api_key");
    RunningService svc(withKey ? "api_key: " + key + "\n" : "");

    auto root = httpRequest(svc.port(), "GET", "/");
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(root.header("Location"), "/ui/");
    auto index = httpRequest(svc.port(), "GET", "/ui/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body.rfind("<!doctype html>", 0), 0u) << index.body.substr(0, 40);

    size_t served = 0;
    for (const app::ConsoleFile& f : app::consoleFiles()) {
      const std::string path = "/ui/" + std::string(f.path);
      auto r = httpRequest(svc.port(), "GET", path);
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_TRUE(r.body == f.bytes) << path << ": " << r.body.size() << " bytes of " << f.bytes.size();
      EXPECT_EQ(r.header("Content-Type"), app::consoleContentType(f.path)) << path;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
      EXPECT_EQ(r.header("Content-Security-Policy"), app::kConsolePolicy) << path;
      EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin")) << path;
      // The browser's second load of the same build costs no body.
      auto again = httpRequest(svc.port(), "GET", path, {{"If-None-Match", r.header("ETag")}});
      EXPECT_EQ(again.status, 304) << path;
      EXPECT_EQ(again.body, "") << path;
      ++served;
    }
    EXPECT_GE(served, 4u);

    for (const char* path : {"/ui/missing.js", "/ui/pages/", "/favicon.ico", "/index.html", "/ui/../api/stats",
                             "/api/unknown", "/uix", "/ui/index.html/"})
      expectExact404(httpRequest(svc.port(), "GET", path), path);

    // The data still needs the key: the page asks for it and sends it.
    EXPECT_EQ(httpRequest(svc.port(), "GET", "/api/stats").status, withKey ? 401 : 200);
    EXPECT_EQ(httpRequest(svc.port(), "GET", "/api/stats", {{"X-Api-Key", key}}).status, 200);
    for (const char* path : kNineRoutes) {
      auto plain = httpRequest(svc.port(), "GET", path);
      if (withKey) {
        EXPECT_EQ(plain.status, 401) << path;
        EXPECT_EQ(plain.body, "401 Unauthorized\n") << path;
      }
      // The shop's preflight is answered as ever, with its CORS headers.
      auto preflight = httpRequest(svc.port(), "OPTIONS", path);
      EXPECT_EQ(preflight.status, 200) << path;
      EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*") << path;
    }
    EXPECT_EQ(httpRequest(svc.port(), "GET", "/api/token/list", {{"X-Api-Key", key}}).body,
              "{\"code\":200,\"message\":\"success\",\"data\":null}\n");
  }
}

// One GET with the given Host as the only one.
RawResponse getAs(unsigned short port, const std::string& path, const std::string& host) {
  HttpConnection c(port);
  if (!c.connected() || !c.send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"))
    return {};
  return c.next();
}

TEST(Console, TheHostCheckCoversThePageToo) {
  RunningService svc("bind_address: 127.0.0.1\n");
  const std::string port = std::to_string(svc.port());
  for (const char* path : {"/", "/ui/", "/ui/app.js"}) {
    auto foreign = getAs(svc.port(), path, "rebound.example:" + port);
    EXPECT_EQ(foreign.status, 403) << path;
    EXPECT_EQ(foreign.body, "403 Forbidden: Host not allowed\n") << path;
    auto local = getAs(svc.port(), path, "localhost:" + port);
    EXPECT_TRUE(local.status == 200 || local.status == 302) << path << ": " << local.status;
  }
}

}  // namespace
}  // namespace pricing::testing
