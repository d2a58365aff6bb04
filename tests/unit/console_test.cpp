// The console's files as the router serves them, on requests made in memory, and the table the
// build made of ui/.
#include "app/console.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pricing::app {
namespace {

// Looks up the route by path alone, so the method check is left to the handler. The handler runs
// twice on the same request, once per value of the Exchange's last argument, and both runs must
// give the same status and body; the first run's response is the one returned. The headers come by
// value so their strings can be moved into the request.
net::Response serve(const net::Router& router, const std::string& method, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Request req;
  req.method = method;
  req.target = req.path = path;
  for (auto& [name, value] : headers) req.headers.add(name, std::move(value));
  auto res = std::make_shared<net::Response>();
  const net::Router::Route* route = router.find(path);
  // Every file is answered on the network thread: it must take every request there.
  if (route) {
    EXPECT_EQ(route->runsOn, net::RunsOn::network) << path;
    net::Exchange here(req, res, true);
    route->handler(here);
    EXPECT_FALSE(here.movedToWorker()) << path;
    // The second run fills a response of its own, so the comparison below sets two separate
    // results side by side and the returned one stays as the first run left it.
    auto plain = std::make_shared<net::Response>();
    net::Exchange onWorker(req, plain, false);
    route->handler(onWorker);
    EXPECT_EQ(plain->status, res->status) << path;
    EXPECT_EQ(plain->body, res->body) << path;
  } else {
    // With no route found, the router itself answers, which is how the 404 cases get their
    // response.
    router.serve(req, res);
  }
  return *res;
}

// Paths are relative to /ui/, and the quotes are part of each tag, as in an ETag header. The tests
// below rely on these values: app.css must keep "c3", and "b2" must belong to another file.
const ConsoleFile kFakeFiles[] = {
    {"index.html", "<!doctype html>", "\"i1\""},
    {"pages/books.js", "export {}", "\"b2\""},
    {"app.css", "body{}", "\"c3\""},
};

TEST(ConsoleContentType, ByExtension) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Only the ending after the last dot of the file name counts, in either case: chart.min.js is a
  // script, archive.tar.gz is judged by gz, and the dot in dir.js/readme belongs to a directory.
  // Unknown or absent endings fall back to octet-stream.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"pages/books.js", "text/javascript; charset=utf-8"},
      {"vendor/chart.min.js", "text/javascript; charset=utf-8"},
      {"app.CSS", "text/css; charset=utf-8"},
      {"favicon.svg", "image/svg+xml"},
      {"LICENSE", "application/octet-stream"},
      {"dir.js/readme", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(consoleContentType(c.path), c.want) << c.path;
}

TEST(ConsoleRoutes, RootRedirectsFilesCarryTheirTypeAndPolicyOthersStay404) {
  net::Router router;
  registerConsole(router, kFakeFiles);
  // The trailing slash matters to a browser: a relative link app.css resolves to /ui/app.css from
  // /ui/, but to /app.css from /ui.
  for (const char* path : {"/", "/ui"}) {
    auto r = serve(router, "GET", path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.headers.value("Location"), "/ui/") << path;
  }
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  const Case files[] = {
      {"/ui/", "<!doctype html>", "text/html; charset=utf-8"},
      {"/ui/index.html", "<!doctype html>", "text/html; charset=utf-8"},
      {"/ui/pages/books.js", "export {}", "text/javascript; charset=utf-8"},
      {"/ui/app.css", "body{}", "text/css; charset=utf-8"},
  };
  for (const Case& c : files) {
    auto r = serve(router, "GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.headers.value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(r.headers.value("Content-Security-Policy"), kConsolePolicy) << c.path;
    // A cache may keep a no-cache response but must revalidate it before reuse, which is what the
    // ETag and the 304 answers serve.
    EXPECT_EQ(r.headers.value("Cache-Control"), "no-cache") << c.path;
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin")) << c.path;
  }
  // Paths near the files' own are not theirs: the exact 404 of any unknown path.
  for (const char* path : {"/ui/missing.js", "/ui/pages/", "/ui//index.html", "/ui/app.css/", "/index.html",
                           "/ui/pages", "/favicon.ico"}) {
    auto r = serve(router, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST(ConsoleRoutes, OnlyGetAndHeadAndAKnownBuildGetsNoBodyAgain) {
  net::Router router;
  registerConsole(router, kFakeFiles);
  // HTTP method names are case-sensitive, so "get" is refused like any other unsupported method.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    // The redirect at / is held to the same methods as the files: a POST there gets 405, not 302.
    for (const char* path : {"/", "/ui/", "/ui/app.css"}) {
      auto r = serve(router, method, path);
      EXPECT_EQ(r.status, 405) << method << " " << path;
      EXPECT_EQ(r.body, "Method not allowed\n") << method << " " << path;
      EXPECT_EQ(r.headers.value("Allow"), "GET, HEAD") << method << " " << path;
    }
  }
  EXPECT_EQ(serve(router, "HEAD", "/ui/app.css").status, 200);
  struct Case {
    const char* ifNoneMatch;
    int want;
  };
  // A weak tag, a list holding the tag and * all match. Another file's tag, a tag without its
  // quotes, one with the closing quote missing and an empty value do not, and the full body is
  // sent.
  const Case cases[] = {
      {"\"c3\"", 304},        {"W/\"c3\"", 304}, {"\"x\", \"c3\"", 304}, {"*", 304},
      {"\"b2\"", 200},        {"c3", 200},       {"\"c3", 200},          {"", 200},
  };
  for (const Case& c : cases) {
    auto r = serve(router, "GET", "/ui/app.css", {{"If-None-Match", c.ifNoneMatch}});
    EXPECT_EQ(r.status, c.want) << c.ifNoneMatch;
    EXPECT_EQ(r.body, c.want == 304 ? "" : "body{}") << c.ifNoneMatch;
    // The tag goes out with the 304 as well as with the 200.
    EXPECT_EQ(r.headers.value("ETag"), "\"c3\"") << c.ifNoneMatch;
  }
}

// The table the build made: the page, its scripts and the chart library, each with its own tag,
// and the console itself well inside its budget (the chart library aside).
TEST(ConsoleFiles, TheBuildCarriesThePageItsModulesAndTheChartLibrary) {
  std::set<std::string> paths, tags;
  size_t ownBytes = 0;
  for (const ConsoleFile& f : consoleFiles()) {
    paths.insert(std::string(f.path));
    tags.insert(std::string(f.etag));
    EXPECT_FALSE(f.bytes.empty()) << f.path;
    // A new kind of file under ui/ needs its ending known to consoleContentType, or this fails.
    // Under nosniff, browsers refuse a script or stylesheet sent as octet-stream.
    EXPECT_NE(consoleContentType(f.path), "application/octet-stream") << f.path;
    if (!f.path.starts_with("vendor/")) ownBytes += f.bytes.size();
  }
  // Two paths sharing one tag would leave the tag set smaller than the path set.
  EXPECT_EQ(tags.size(), paths.size());
  for (const char* want : {"index.html", "app.js", "app.css", "vendor/chart.min.js"}) EXPECT_TRUE(paths.count(want)) << want;
  // The limit is 204800 bytes, summed over everything outside vendor/.
  EXPECT_LT(ownBytes, 200u * 1024);
  for (const ConsoleFile& f : consoleFiles()) {
    if (f.path == "vendor/chart.min.js") {
      EXPECT_NE(f.bytes.find("Chart.js v"), std::string_view::npos);
    }
    if (f.path == "index.html") {
      // Nothing from another host, and nothing inline that the policy would block.
      EXPECT_EQ(f.bytes.find("http://"), std::string_view::npos);
      EXPECT_EQ(f.bytes.find("https://"), std::string_view::npos);
      // This matches only a bare opening tag; one that loads a file, such as <script
      // src="app.js">, passes.
      EXPECT_EQ(f.bytes.find("<script>"), std::string_view::npos);
      EXPECT_EQ(f.bytes.find("style=\""), std::string_view::npos);
    }
  }
}

}  // namespace
}  // namespace pricing::app
