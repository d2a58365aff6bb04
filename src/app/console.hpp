#pragma once

#include <span>
#include <string_view>

#include "net/http_server.hpp"

namespace pricing::app {

// One file of the web console, built into the program (CMake generates the table from ui/ and the
// chart library at build time), so the console works offline and the Windows program carries it.
struct ConsoleFile {
  std::string_view path;   // below /ui/: "index.html", "pages/books.js", "vendor/chart.min.js"
  std::string_view bytes;
  std::string_view etag;   // quoted, from the bytes' hash: a file changes only with a new build
};

// The files built into this program (the generated table).
std::span<const ConsoleFile> consoleFiles();

// The Content-Type sent for a file, by its extension; application/octet-stream for an unknown one.
std::string_view consoleContentType(std::string_view path);

// The Content-Security-Policy of every console file: scripts, styles, pictures and API calls from
// this service only, no plugins, no framing, no inline code.
inline constexpr std::string_view kConsolePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Registers "/" (302 to /ui/), "/ui" (302 to /ui/), "/ui/" (index.html) and "/ui/<path>" for each
// file, by exact path like every route. GET and HEAD only (405 otherwise); no API key, since the
// files hold no data (the API calls they make still need it); the Host filter still applies.
// Revalidated on every load (no-cache with an ETag), so a new build is never mixed with old files.
void registerConsole(net::Router& router, std::span<const ConsoleFile> files);

}  // namespace pricing::app
