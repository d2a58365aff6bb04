/*
 * Registers each console file as its own exact-path route and answers it from memory. A request
 * first passes the method check, which answers a refusal itself; then the file's headers are set,
 * and the If-None-Match value decides between an empty 304 and the full body. The handlers keep
 * references into the file table rather than copies, and share no mutable state.
 */
#include "app/console.hpp"

#include <array>
#include <string>
#include <utility>

#include "common/text.hpp"

namespace pricing::app {

namespace {

// The headers are set before the tag check, so a 304 carries the same policy and ETag as a full
// answer.
void answerFile(const ConsoleFile& file, const net::Request& req, net::Response& res) {
  res.headers.set("Content-Type", std::string(consoleContentType(file.path)));
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.set("Content-Security-Policy", std::string(kConsolePolicy));
  res.headers.set("Referrer-Policy", "no-referrer");
  res.headers.set("Cache-Control", "no-cache");
  res.headers.set("ETag", std::string(file.etag));
  // A browser that has this build's file already gets no body again.
  if (auto sent = req.headers.get("If-None-Match")) {
    // Walks the comma-separated tags: with etag "b" and the value "a", W/"b", the first pass fails
    // on "a", the second trims the blank, drops W/ and matches. An empty value skips the loop and
    // the body is sent.
    for (std::string_view rest = *sent; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string_view tag = trimBlanks(rest.substr(0, comma));
      if (tag.starts_with("W/")) tag.remove_prefix(2);
      if (tag == file.etag || tag == "*") {
        res.status = 304;
        return;
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  res.body.assign(file.bytes);
}

// True means res already holds the 405, so the caller must return without adding to it.
bool methodRefused(const net::Request& req, net::Response& res) {
  if (req.method == "GET" || req.method == "HEAD") return false;
  net::writePlainError(res, "Method not allowed", 405);
  res.headers.set("Allow", "GET, HEAD");
  return true;
}

// The files never wait for anything: every answer is given on the network thread.
void serveQuick(net::Router& router, std::string path, std::function<void(const net::Request&, net::Response&)> f) {
  router.handle(std::move(path), {.runsOn = net::RunsOn::network,
                                  .handler = [f = std::move(f)](net::Exchange& x) { f(x.req, x.res); },
                                  .access = 0,
                                  .method = {}});
}

}  // namespace

std::string_view consoleContentType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Only the last dot counts, so "vendor/chart.min.js" gives ".js"; a dot with a slash after it
  // belongs to a folder name and gives no extension.
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    for (const auto& [ext, type] : kTypes)
      if (equalsIgnoreAsciiCase(path.substr(dot), ext)) return type;
  }
  return "application/octet-stream";
}

void registerConsole(net::Router& router, std::span<const ConsoleFile> files) {
  auto redirect = [](const net::Request& req, net::Response& res) {
    if (methodRefused(req, res)) return;
    res.status = 302;
    res.headers.set("Location", "/ui/");
    res.headers.set("Cache-Control", "no-cache");
  };
  serveQuick(router, "/", redirect);
  serveQuick(router, "/ui", redirect);
  for (const ConsoleFile& file : files) {
    // Captures the table's element by reference, so the table must outlive the router.
    auto serve = [&file](const net::Request& req, net::Response& res) {
      if (!methodRefused(req, res)) answerFile(file, req, res);
    };
    serveQuick(router, "/ui/" + std::string(file.path), serve);
    if (file.path == "index.html") serveQuick(router, "/ui/", serve);
  }
}

}  // namespace pricing::app
