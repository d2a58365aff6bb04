// Who can reach the API: the listen address, the Host check, the allowed origins and the API key,
// against the real program.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The paths the API key test walks through. The list is kept by hand, so a new route is covered
// there only once it is added.
const char* const kRoutes[] = {"/api/goods/query",  "/api/token/add",       "/api/token/list",
                               "/api/token/delete", "/api/token/update",    "/api/token/enabled",
                               "/api/lorvo/login",  "/api/config/price/get", "/api/config/price/set"};

// The token list's answer while no token is stored: data is null, not an empty array. The tests
// also use it as proof that a refused write stored nothing.
const std::string kNoTokens = "{\"code\":200,\"message\":\"success\",\"data\":null}\n";

// One request with the header lines exactly as given: Host is one of them, or missing.
RawResponse sendAs(unsigned short port, const std::string& method, const std::string& target,
                   const HeaderList& headers, const std::string& body = {}) {
  // Written onto the connection as raw text, so that a test can leave Host out, repeat it or put
  // an absolute target in the request line. The headers keep their order and duplicates. If
  // connecting or sending fails, a default RawResponse comes back, and callers check its ok.
  HttpConnection c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  if (!c.connected() || !c.send(req)) return {};
  return c.next();
}

// The local addresses on which something listens at the port, from the kernel's socket tables.
std::set<std::string> listeningAddresses(unsigned short port) {
  std::set<std::string> out;
  // IPv4 and IPv6 sockets are in separate tables. A table that does not exist reads as having no
  // lines and adds nothing.
  for (int family : {AF_INET, AF_INET6}) {
    std::ifstream table(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      // A line begins like "0: 0100007F:1F90 00000000:0000 0A": slot, local address and port,
      // remote address and port, state.
      fields >> slot >> local >> remote >> state;
      auto colon = local.find(':');
      // 0A is the kernel's listening state; connections that merely use the port are passed over.
      // The port is in hexadecimal: 1F90 is 8080.
      if (state != "0A" || colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
        continue;
      // The address is written as 32-bit words in the machine's own byte order.
      unsigned char bytes[16];
      // Eight hex digits make a word, so colon / 8 is 1 for IPv4 and 4 for IPv6, which fills the
      // 16 bytes exactly.
      for (size_t w = 0; w < colon / 8; ++w) {
        // On a little-endian machine "0100007F" is parsed to 0x0100007F, whose bytes in memory are
        // 7F 00 00 01: 127.0.0.1. Copying the word as it stands gives inet_ntop the network order
        // it expects.
        uint32_t word = static_cast<uint32_t>(std::stoul(local.substr(w * 8, 8), nullptr, 16));
        std::memcpy(bytes + w * 4, &word, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(family, bytes, text, sizeof text);
      out.insert(text);
    }
  }
  return out;
}

// The kernel lists addresses as 32 hex digits without colons, so ::1 is 31 zeros and a 1. Without
// IPv6 the file is missing, no line is read and the answer is false.
bool hasIpv6Loopback() {
  std::ifstream interfaces("/proc/net/if_inet6");
  std::string line;
  while (std::getline(interfaces, line))
    if (line.starts_with("00000000000000000000000000000001")) return true;
  return false;
}

TEST(Access, BindAddressIsWhereTheServiceListens) {
  struct Case {
    const char* name;
    std::string yaml;
    // Each inner set is a complete answer: the addresses found must equal one of them, so
    // listening on one address too many fails as well.
    std::set<std::set<std::string>> want;  // any one of these
  };
  const std::vector<Case> cases = {
      // IPv6 with IPv4 mapped in, or IPv4 alone on a machine without IPv6.
      {"Absent", "", {{"::"}, {"0.0.0.0"}}},
      {"EmptyIsAbsent", "bind_address: \"\"\n", {{"::"}, {"0.0.0.0"}}},
      {"LoopbackV4", "bind_address: 127.0.0.1\n", {{"127.0.0.1"}}},
      {"LoopbackV6", "bind_address: ::1\n", {{"::1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a case that wants ::1 is skipped, and the skip is printed so that it does not pass for
    // a success.
    if (c.want.begin()->count("::1") && !hasIpv6Loopback()) {
      std::cout << "no IPv6 loopback here: " << c.name << " left out\n";
      continue;
    }
    RunningService svc(c.yaml, 0, false);
    std::set<std::string> got;
    // The lambda stores each reading in got, so the last one is what gets compared. If nothing
    // ever listens, got stays empty, matches no wanted set, and the failure shows the program's
    // stderr.
    eventually([&] { return !(got = listeningAddresses(svc.port())).empty(); });
    EXPECT_TRUE(c.want.count(got)) << "listening on " << ::testing::PrintToString(got) << "\n"
                                   << svc.process().stderrText();
  }
}

TEST(Access, LoopbackBindRefusesForeignHosts) {
  RunningService svc("bind_address: 127.0.0.1\n");
  const std::string port = std::to_string(svc.port());
  const std::string refused = "403 Forbidden: Host not allowed\n";
  const std::string badRequest = "400 Bad Request\n";
  struct Case {
    const char* method;
    std::string target;
    HeaderList headers;
    std::string body;
    int wantStatus;
    std::string wantBody;
  };
  // All cases run in order against one service. Names that merely begin with localhost, as a
  // subdomain or as user information before an @, must be refused, so a prefix comparison would
  // not do. The local names pass in any letter case, with or without the port, and [::1] passes
  // although the bind is IPv4. The refusal also comes before routing: a foreign Host gets 403 even
  // for an unknown path or a preflight.
  const std::vector<Case> cases = {
      {"GET", "/api/token/list", {{"Host", "evil.example"}}, "", 403, refused},
      // A rebinding page's browser names the page's host and the page's port.
      {"GET", "/api/token/list", {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}}, "",
       403, refused},
      {"GET", "/api/token/list", {{"Host", "localhost.evil.example:" + port}}, "", 403, refused},
      {"POST", "/api/token/add", {{"Host", "evil.example"}, {"Content-Type", "text/plain"}},
       "[{\"username\":\"x\",\"token\":\"planted\"}]", 403, refused},
      {"POST", "/api/goods/query", {{"Host", "evil.example"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       "isbn=1", 403, refused},
      {"OPTIONS", "/api/token/add", {{"Host", "evil.example"}}, "", 403, refused},
      {"GET", "/unknown", {{"Host", "evil.example"}}, "", 403, refused},
      {"GET", "/api/token/list", {}, "", 403, refused},  // no Host at all
      {"GET", "/api/token/list", {{"Host", "localhost:" + port}}, "", 200, kNoTokens},
      {"GET", "/api/token/list", {{"Host", "LocalHost:" + port}}, "", 200, kNoTokens},
      {"GET", "/api/token/list", {{"Host", "127.0.0.1:" + port}}, "", 200, kNoTokens},
      {"GET", "/api/token/list", {{"Host", "[::1]:" + port}}, "", 200, kNoTokens},
      {"GET", "/api/token/list", {{"Host", "localhost"}}, "", 200, kNoTokens},
      {"OPTIONS", "/api/token/add", {{"Host", "localhost:" + port}}, "", 200, ""},
      {"GET", "/unknown", {{"Host", "localhost:" + port}}, "", 404, "404 page not found\n"},
      // Two Host fields: which one counts is anybody's guess, so the request is refused whole.
      {"GET", "/api/token/list", {{"Host", "localhost:" + port}, {"Host", "evil.example"}}, "", 400, badRequest},
      {"GET", "/api/token/list", {{"Host", "evil.example"}, {"Host", "localhost:" + port}}, "", 400, badRequest},
      {"GET", "/api/token/list", {{"Host", "localhost:" + port}, {"Host", "localhost:" + port}}, "", 400, badRequest},
      {"POST", "/api/token/add", {{"Host", "localhost"}, {"Host", "evil.example"}, {"Content-Type", "text/plain"}},
       "[{\"username\":\"x\",\"token\":\"planted\"}]", 400, badRequest},
      // A target in absolute form names the host; the Host field is ignored.
      {"GET", "http://evil.example/api/token/list", {{"Host", "localhost:" + port}}, "", 403, refused},
      {"GET", "http://evil.example:" + port + "/api/token/list", {}, "", 403, refused},
      {"POST", "http://evil.example/api/token/add", {{"Host", "127.0.0.1:" + port}, {"Content-Type", "text/plain"}},
       "[{\"username\":\"x\",\"token\":\"planted\"}]", 403, refused},
      {"GET", "http://localhost@evil.example/api/token/list", {{"Host", "localhost"}}, "", 403, refused},
      {"GET", "http://evil.example?/api/token/list", {{"Host", "localhost"}}, "", 403, refused},
      // ... and an allowed one is routed by its path as before.
      {"GET", "http://localhost:" + port + "/api/token/list", {{"Host", "evil.example"}}, "", 200, kNoTokens},
      {"GET", "http://127.0.0.1:" + port + "/api/token/list?x=1", {}, "", 200, kNoTokens},
      {"GET", "HTTP://LOCALHOST/api/token/list", {{"Host", "localhost"}}, "", 200, kNoTokens},
      {"GET", "http://localhost:" + port + "/unknown", {{"Host", "localhost"}}, "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + ::testing::PrintToString(c.headers));
    auto r = sendAs(svc.port(), c.method, c.target, c.headers, c.body);
    // Ends the whole test, not just this case, since without a response the checks below mean
    // nothing.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_EQ(r.body, c.wantBody);
    // Refusals are plain text and carry no CORS permission, so a page's script cannot read them.
    if (c.wantStatus == 403 || c.wantStatus == 400) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"));
    }
  }
  // Like the server's other 400s, the one for two Host fields ends the connection: a request
  // pipelined behind it is not read.
  HttpConnection kept(svc.port());
  // Both requests leave in a single send, the second of them well formed. If the server went on
  // reading after the 400, it would answer that one and keep the connection open.
  ASSERT_TRUE(kept.send("GET /api/token/list HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n"
                        "GET /api/token/list HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(kept.next().status, 400);
  EXPECT_TRUE(kept.closedWithin(std::chrono::seconds(5)));
  // The refused writes never reached a handler.
  EXPECT_EQ(svc.get("/api/token/list").body, kNoTokens);
  // An accepted goods query stores a row here, as the API key test shows, so zero means that the
  // refused form post had no effect.
  EXPECT_EQ(firstNumber(svc.dbPath(), "SELECT COUNT(*) FROM goods_pricing"), 0);
}

// Origins are compared whole: scheme, host and port. Listing the shop's https origin and its http
// origin on port 3000 does not admit plain http without a port. A listed origin is echoed back by
// itself, never the list or a star.
TEST(Access, AllowedOriginsEchoOnlyListedOrigins) {
  RunningService svc("allowed_origins:\n  - http://shop.example:3000\n  - https://shop.example\n");
  struct Case {
    const char* method;
    const char* target;
    const char* origin;           // nullptr: none sent
    const char* wantAllowOrigin;  // nullptr: no Access-Control-Allow-Origin
  };
  const Case cases[] = {
      {"GET", "/api/token/list", "http://shop.example:3000", "http://shop.example:3000"},
      {"GET", "/api/token/list", "https://shop.example", "https://shop.example"},
      {"OPTIONS", "/api/token/add", "https://shop.example", "https://shop.example"},
      {"POST", "/api/goods/query", "https://shop.example", "https://shop.example"},
      {"GET", "/api/token/list", "http://evil.example", nullptr},
      {"GET", "/api/token/list", "http://shop.example", nullptr},
      {"OPTIONS", "/api/token/add", "http://evil.example", nullptr},
      {"POST", "/api/goods/query", "http://evil.example", nullptr},
      {"GET", "/api/token/list", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " from " + (c.origin ? c.origin : "(no Origin)"));
    HeaderList headers;
    if (c.origin) headers.emplace_back("Origin", c.origin);
    // The POST case needs a form body to be a valid goods query; the other methods send none.
    auto r = httpRequest(svc.port(), c.method, c.target, headers, std::string(c.method) == "POST" ? "isbn=1" : "");
    ASSERT_TRUE(r.ok);
    // The server still answers; it is the browser that keeps the answer from a page not listed.
    EXPECT_EQ(r.status, 200);
    // Presence is checked apart from the value, because header() gives an empty text for a missing
    // header too, and the next line alone could not tell the two apart.
    EXPECT_EQ(r.hasHeader("Access-Control-Allow-Origin"), c.wantAllowOrigin != nullptr);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.wantAllowOrigin ? c.wantAllowOrigin : "");
    // Expected even when no Origin was sent: the answer depends on that header, and a cache must
    // not hand the answer for one origin to another.
    EXPECT_EQ(r.header("Vary"), "Origin");
    // X-Api-Key is not among the names here because this service has no key configured; the API
    // key test expects it.
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With");
  }
  // An unknown path gets no CORS header, even for a listed origin.
  auto unknown = httpRequest(svc.port(), "GET", "/unknown", {{"Origin", "https://shop.example"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_FALSE(unknown.hasHeader("Access-Control-Allow-Origin"));
}

// Covers a configured key from both sides: first every route refuses requests without it, then the
// same service is used with it. The order matters, because the IDs and counts checked in the
// second half also show that nothing refused earlier was stored.
TEST(Access, ApiKeyGuardsEveryRoute) {
  const std::string key = "k3y-e2e-0123456789abcdef";
  RunningService svc("api_key: " + key + "\n");
  const HeaderList withKey = {{"X-Api-Key", key}};

  struct Case {
    const char* name;
    HeaderList headers;
  };
  // Near misses for the comparison: the last letter in the other case, one character short, one
  // too many, and the right key in the wrong header. Together they rule out a check that ignores
  // case or stops at a prefix.
  const std::vector<Case> refused = {
      {"NoKey", {}},
      {"WrongKey", {{"X-Api-Key", "k3y-e2e-0123456789abcdeF"}}},
      {"KeyPrefix", {{"X-Api-Key", key.substr(0, key.size() - 1)}}},
      {"KeyAndMore", {{"X-Api-Key", key + "0"}}},
      {"KeyInAnotherHeader", {{"Authorization", "Bearer " + key}}},
  };
  for (const char* path : kRoutes) {
    for (const auto& c : refused) {
      SCOPED_TRACE(std::string(path) + " " + c.name);
      // POST with the same small body goes to every route, whatever the route expects: the key is
      // checked before anything else is looked at, so the answer is 401 throughout.
      auto r = httpRequest(svc.port(), "POST", path, c.headers, "id=1");
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "401 Unauthorized\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      // No allowed_origins are set, so the permission is a star, and a 401 carries it too; a
      // page's script can then see that the key was refused.
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    }
    SCOPED_TRACE(path);
    // Browsers send a preflight without the custom headers it asks about, so it has to succeed
    // without the key. Its answer must name X-Api-Key, or the browser would not send the real
    // request.
    auto preflight = httpRequest(svc.port(), "OPTIONS", path, {{"Origin", "http://shop.example"}});
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"),
              "Content-Type, Authorization, X-Requested-With, X-Api-Key");
  }

  // What another site's page could send without a preflight does nothing.
  EXPECT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {{"Content-Type", "text/plain"}},
                        "[{\"username\":\"x\",\"token\":\"planted\"}]")
                .status,
            401);
  // A form post needs no preflight either. The price read back further down is still 0, so this
  // 0.01 was not stored.
  EXPECT_EQ(postForm(svc.port(), "/api/config/price/set", "min_price=0.01").status, 401);

  // With the key, the routes answer as ever.
  EXPECT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", withKey, "[{\"username\":\"seller\",\"token\":\"t1\"}]")
                .body,
            "{\"code\":200,\"message\":\"success\"}\n");
  // The token just added has ID 1, so this request would delete it if it got through; the listing
  // that follows still contains it.
  EXPECT_EQ(httpRequest(svc.port(), "GET", "/api/token/delete?id=1").status, 401);  // an <img> on any page
  auto list = httpRequest(svc.port(), "GET", "/api/token/list", withKey);
  EXPECT_EQ(list.status, 200);
  // Exactly one token, with ID 1: the planted one is absent. IsEnable is true although the request
  // did not give it.
  EXPECT_EQ(list.body, "{\"code\":200,\"message\":\"success\",\"data\":[{\"ID\":1,\"Username\":\"seller\","
                       "\"Token\":\"t1\",\"IsEnable\":true}]}\n");
  EXPECT_EQ(list.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With, X-Api-Key");
  // HTTP header names ignore case, so the key must be found under a lower-case name as well.
  auto lowerCaseName = httpRequest(svc.port(), "GET", "/api/config/price/get", {{"x-api-key", key}});
  EXPECT_EQ(lowerCaseName.status, 200);
  EXPECT_NE(lowerCaseName.body.find("\"MinPrice\":0,"), std::string::npos) << lowerCaseName.body;
  EXPECT_EQ(httpRequest(svc.port(), "POST", "/api/goods/query", withKey, "isbn=1").body,
            "{\"code\":200,\"message\":\"success\",\"id\":1}\n");
  // One row, from the query with the key; the refused posts to the same route added none.
  EXPECT_EQ(firstNumber(svc.dbPath(), "SELECT COUNT(*) FROM goods_pricing"), 1);

  // Sent without a key, yet answered 404 and not 401: the key guards the routes, not unknown
  // paths.
  auto unknown = httpRequest(svc.port(), "GET", "/unknown");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");

  // The key is a secret: neither the log nor the config line shows it.
  EXPECT_EQ(svc.process().stderrText().find(key), std::string::npos);
  EXPECT_EQ(svc.process().stdoutText().find(key), std::string::npos);
  // rfind with position 0 can match only at the very start, so this requires the config line to be
  // the first output and to begin with the port.
  EXPECT_EQ(svc.process().stdoutText().rfind("config: {\"Port\":\"" + std::to_string(svc.port()) + "\",", 0), 0u);
}

// Each bad setting must end the program with exit code 1 and a message that names the setting or
// the address, rather than let it start with a default.
TEST(Access, BadSettingsStopTheStart) {
  // Chosen once for all cases because the expected bind error contains it.
  const unsigned short port = freePort();
  struct Case {
    const char* name;
    std::string yaml;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"NotAnAddress", "bind_address: localhost\n",
       "加载配置文件失败: yaml: line 3: bind_address: \"localhost\" is not an IP address (such as 127.0.0.1 or ::1)"},
      {"OriginWithPath", "allowed_origins:\n  - https://shop.example/\n",
       "加载配置文件失败: yaml: line 4: allowed_origins: \"https://shop.example/\" is not an origin"},
      {"EmptyKey", "api_key: \"\"\n", "加载配置文件失败: yaml: line 3: api_key: is empty"},
      // Not an address of this machine: the bind fails, and nothing is sent anywhere.
      {"ForeignAddress", "bind_address: 203.0.113.7\n",
       "启动服务器失败: listen tcp 203.0.113.7:" + std::to_string(port) + ": bind: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("config/config.yaml", "port: \"" + std::to_string(port) + "\"\ntimer_interval: 60\n" + c.yaml);
    Process p(programPath(), {}, dir.path());
    // A program that started in spite of the setting would keep running and not give exit code 1
    // within the ten seconds.
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 1);
    // Searched as a part of stderr: the wanted bind error stops before the system's own reason,
    // whose wording the test leaves open.
    EXPECT_NE(p.stderrText().find(c.wantError), std::string::npos) << p.stderrText();
  }
}

}  // namespace
}  // namespace pricing::testing
