// The access checks of the route wiring, on requests made in memory.
#include "app/access.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/routes.hpp"

namespace pricing::app {
namespace {

// Headers are added one by one in the order given, and a name may repeat: the cases with two Host
// fields depend on both reaching the policy. The method is kept as spelled, which the lower-case
// cases need.
net::Request request(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  net::Request req;
  req.method = std::move(method);
  req.target = req.path = "/api/token/list";
  for (auto& [name, value] : headers) req.headers.add(name, std::move(value));
  return req;
}

// Sets the address and the loopbackOnly flag together by hand, as nothing here derives one from
// the other. These are the settings under which the tests expect the Host to be checked.
config::AccessSettings loopbackBound(std::string key = "") {
  config::AccessSettings access;
  access.bindAddress = "127.0.0.1";
  access.loopbackOnly = true;
  access.apiKey = std::move(key);
  return access;
}

TEST(HostIsLocal, LoopbackNamesAnyPortAnyCase) {
  struct Case {
    const char* host;
    const char* bind;
    bool want;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1", true},
      {"localhost:8080", "127.0.0.1", true},
      {"LocalHost:1", "127.0.0.1", true},
      {"127.0.0.1:8080", "127.0.0.1", true},
      {"[::1]:8080", "127.0.0.1", true},
      {"[::1]", "::1", true},
      {"localhost:", "127.0.0.1", true},
      // The bound address itself, in Host form.
      {"127.0.0.2:8080", "127.0.0.2", true},
      {"[0:0:0:0:0:0:0:1]:8080", "0:0:0:0:0:0:0:1", true},
      {"[::FFFF:127.0.0.1]", "::ffff:127.0.0.1", true},
      // Names a page on another site could have pointed at 127.0.0.1.
      {"evil.example", "127.0.0.1", false},
      {"evil.example:8080", "127.0.0.1", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"127.0.0.1.nip.example", "127.0.0.1", false},
      {"localhost.", "127.0.0.1", false},
      {"127.0.0.2:8080", "127.0.0.1", false},
      {"::1", "::1", false},  // an IPv6 Host is written in brackets
      {"[::1", "127.0.0.1", false},
      {"localhost:80x", "127.0.0.1", false},
      {"localhost:8080:1", "127.0.0.1", false},
      {"localhost@evil.example", "127.0.0.1", false},
      {" localhost", "127.0.0.1", false},
      {"", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    // All rows fail on the same source line, so the trace is what tells which pair of host and
    // address went wrong.
    SCOPED_TRACE(std::string(c.host) + " bound to " + c.bind);
    EXPECT_EQ(hostIsLocal(c.host, c.bind), c.want);
  }
}

TEST(LocalHostFilter, AnswersForeignOrMissingHostWith403AndTwoHostsWith400) {
  // The AccessPolicy is a temporary that is gone after this statement, while the filter is called
  // in the loop below. The filter therefore has to hold its settings itself and must not refer
  // back to the policy.
  const net::Filter filter = AccessPolicy(loopbackBound()).filter();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: passed on to the routes
    std::optional<std::string> authority = std::nullopt;  // of a target in absolute form
  };
  const std::vector<Case> cases = {
      {"LocalHost", {{"Host", "localhost:8080"}}, 0},
      {"HeaderNameAnyCase", {{"hOST", "127.0.0.1"}}, 0},
      {"ForeignHost", {{"Host", "evil.example:8080"}}, 403},
      {"NoHost", {}, 403},
      // Which of two fields counts is up to each reader, so neither does.
      {"SecondHostForeign", {{"Host", "localhost"}, {"Host", "evil.example"}}, 400},
      {"FirstHostForeign", {{"Host", "evil.example"}, {"host", "localhost"}}, 400},
      {"TwoLocalHosts", {{"Host", "localhost"}, {"Host", "localhost"}}, 400},
      {"TwoHostsAbsoluteFormLocal", {{"Host", "localhost"}, {"Host", "evil.example"}}, 400, "localhost"},
      // An absolute-form target's authority is the host; the Host field is ignored.
      {"AbsoluteFormForeign", {{"Host", "localhost:8080"}}, 403, "evil.example"},
      {"AbsoluteFormLocalOverForeignHost", {{"Host", "evil.example"}}, 0, "localhost:8080"},
      {"AbsoluteFormLocalWithoutHost", {}, 0, "127.0.0.1"},
      {"AbsoluteFormEmptyAuthority", {{"Host", "localhost"}}, 403, ""},
      {"AbsoluteFormUserInfo", {{"Host", "localhost"}}, 403, "localhost@evil.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request req = request("GET", c.headers);
    // An absent authority and a present but empty one are different inputs: without one the Host
    // field decides, while the empty one is refused even beside a local Host.
    req.authority = c.authority;
    net::Response res;
    // True means the request goes on, false that res already holds the answer. The null route
    // stands for a path no route matches, so the Host check has to work without one.
    EXPECT_EQ(filter(req, nullptr, res), c.status != 0);
    switch (c.status) {
      case 0:
        // A request that passes must leave the response as it was constructed, status 200 and no
        // fields, since the routes fill it in afterwards.
        EXPECT_EQ(res.status, 200);
        EXPECT_TRUE(res.headers.fields().empty());
        break;
      case 400:
        EXPECT_EQ(res.status, 400);
        EXPECT_EQ(res.body, "400 Bad Request\n");
        EXPECT_EQ(res.headers.value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res.headers.value("Connection"), "close");
        break;
      // Takes every status other than 0 and 400 and expects a 403, so a row with a new status
      // needs a case of its own.
      default:
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(res.body, "403 Forbidden: Host not allowed\n");
        EXPECT_EQ(res.headers.value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(ApiKey, OnlyTheWholeKeyMatches) {
  const std::string key = "k3y-0123456789";
  struct Case {
    std::optional<std::string> sent;
    bool want;
  };
  // The last row needs the explicit length: the key has 14 characters, and 15 takes in the NUL
  // after them. Built from the bare literal, the string would end at that NUL and equal the right
  // key. The row thus catches a comparison that stops at a NUL.
  const Case cases[] = {
      {"k3y-0123456789", true},
      {std::nullopt, false},
      {"", false},
      {"k3y-012345678", false},    // a prefix
      {"k3y-01234567890", false},  // the key and more
      {"K3Y-0123456789", false},   // the key is not a name: case counts
      {"k3y-0123456788", false},   // last byte differs
      {"x3y-0123456789", false},   // first byte differs
      {std::string("k3y-0123456789\0", 15), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.value_or("(none)"));
    net::Request req = request("GET", {});
    // With nullopt the field is missing altogether, which is a different request from one that
    // sends an empty value.
    if (c.sent) req.headers.add("X-Api-Key", *c.sent);
    EXPECT_EQ(apiKeyMatches(req, key), c.want);
  }
  // The field's name is matched without case, unlike its value, where "K3Y-0123456789" was refused
  // above.
  net::Request lower = request("GET", {{"x-api-key", key}});
  EXPECT_TRUE(apiKeyMatches(lower, key));
  EXPECT_FALSE(apiKeyMatches(lower, ""));
}

// What a cross-site route answers through the router: the access policy, then the handler.
struct Answer {
  net::Response res;
  // Needed beside the status, because a preflight and a handled request both end with 200.
  bool handlerRan = false;
};

// The settings of the CORS cases: the origins allowed, and the key when one is set.
config::AccessSettings cors(std::optional<std::vector<std::string>> origins, std::string key = "") {
  // The origins have three states: nullopt allows any origin with "*", a list allows its members,
  // and an empty list allows none. The loopback settings keep their defaults; the requests of
  // these cases carry no Host and still expect to reach the handler, so those defaults must leave
  // the Host check off.
  config::AccessSettings access;
  access.allowedOrigins = std::move(origins);
  access.apiKey = std::move(key);
  return access;
}

Answer serve(const config::AccessSettings& access, net::Request req) {
  Answer a;
  net::Router router;
  router.filter(AccessPolicy(access).filter());
  // The handler is registered under the request's own path, so the router always finds it and a
  // handler that did not run means the policy answered. The access kind is cast because the route
  // stores it as a plain int.
  router.handle(req.path, {.runsOn = net::RunsOn::worker,
                           .handler = [&a](net::Exchange& x) {
                             a.handlerRan = true;
                             x.res.body = "ok";
                           },
                           .access = static_cast<int>(Access::crossSite),
                           .method = {}});
  auto res = std::make_shared<net::Response>();
  // The handler writes to a local through a reference and the response is moved out on the next
  // line, so the helper relies on serve() having finished the worker handler by the time it
  // returns.
  router.serve(req, res);
  a.res = std::move(*res);
  return a;
}

TEST(CorsMiddleware, DefaultPolicyHeadersExactlyAsBefore) {
  for (const char* origin : {"", "http://evil.example"}) {
    SCOPED_TRACE(origin);
    std::vector<std::pair<std::string, std::string>> headers;
    if (*origin) headers.emplace_back("Origin", origin);
    Answer a = serve(cors(std::nullopt), request("GET", headers));
    EXPECT_TRUE(a.handlerRan);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With"}};
    // Compares the whole list, order included, so an extra field such as Vary, or X-Api-Key among
    // the allowed headers, fails the test too.
    EXPECT_EQ(a.res.headers.fields(), want);
  }
}

TEST(CorsMiddleware, AllowedOriginsEchoOnlyListedOrigins) {
  const config::AccessSettings policy = cors(std::vector<std::string>{"https://shop.example", "http://localhost:3000"});
  struct Case {
    const char* method;
    const char* origin;  // nullptr: no Origin header
    const char* wantAllowOrigin;  // nullptr: no Access-Control-Allow-Origin
  };
  const Case cases[] = {
      {"GET", "https://shop.example", "https://shop.example"},
      {"GET", "http://localhost:3000", "http://localhost:3000"},
      {"OPTIONS", "https://shop.example", "https://shop.example"},
      {"GET", "HTTPS://SHOP.EXAMPLE", "HTTPS://SHOP.EXAMPLE"},
      {"GET", "https://evil.example", nullptr},
      {"OPTIONS", "https://evil.example", nullptr},
      {"GET", "http://shop.example", nullptr},           // another scheme is another origin
      {"GET", "https://shop.example:8443", nullptr},     // and so is another port
      {"GET", "https://shop.example.evil.example", nullptr},
      {"GET", "null", nullptr},
      {"GET", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.origin ? c.origin : "(no Origin)"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("Origin", c.origin);
    Answer a = serve(policy, request(c.method, headers));
    // get() yields an optional, so a field that is missing is told apart from one sent with an
    // empty value.
    EXPECT_EQ(a.res.headers.get("Access-Control-Allow-Origin"),
              c.wantAllowOrigin ? std::optional<std::string>(c.wantAllowOrigin) : std::nullopt);
    // Expected on refused origins and without an Origin as well: the answer depends on that
    // header, and a shared cache that was not told so could hand one origin's answer to another.
    EXPECT_EQ(a.res.headers.value("Vary"), "Origin");
    EXPECT_EQ(a.res.headers.value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    // A foreign origin does not stop a GET: the handler runs and only the allowing header is
    // withheld, which leaves the browser to keep the answer from the page. OPTIONS ends in the
    // policy for listed and unlisted origins alike.
    EXPECT_EQ(a.handlerRan, std::string(c.method) != "OPTIONS");
  }

  Answer none = serve(cors(std::vector<std::string>{}), request("GET", {{"Origin", "https://shop.example"}}));
  EXPECT_FALSE(none.res.headers.has("Access-Control-Allow-Origin"));
}

TEST(CorsMiddleware, KeyAskedOfEveryMethodButThePreflight) {
  const std::string key = "abc123";
  const config::AccessSettings policy = cors(std::nullopt, key);
  struct Case {
    const char* name;
    const char* method;
    const char* sentKey;  // nullptr: no X-Api-Key
    int wantStatus;
    bool wantRan;
  };
  // Methods are case-sensitive, so "options" is an ordinary request that needs the key, while
  // "OPTIONS" is let through without one and answered before the handler.
  const Case cases[] = {
      {"NoKey", "GET", nullptr, 401, false},
      {"WrongKey", "POST", "abc124", 401, false},
      {"RightKey", "GET", "abc123", 200, true},
      {"PreflightWithoutKey", "OPTIONS", nullptr, 200, false},
      {"LowerCaseOptionsIsNoPreflight", "options", nullptr, 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.sentKey) headers.emplace_back("X-Api-Key", c.sentKey);
    Answer a = serve(policy, request(c.method, headers));
    EXPECT_EQ(a.res.status, c.wantStatus);
    EXPECT_EQ(a.handlerRan, c.wantRan);
    // Three outcomes: the refusal's text for 401, "ok" when the handler ran, and an empty body for
    // the preflight, which has status 200 but no handler.
    EXPECT_EQ(a.res.body, c.wantStatus == 401 ? "401 Unauthorized\n" : c.wantRan ? "ok" : "");
    // A page of the shop reads the refusal, and is told it may send the key.
    EXPECT_EQ(a.res.headers.value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a.res.headers.value("Access-Control-Allow-Headers"),
              "Content-Type, Authorization, X-Requested-With, X-Api-Key");
  }
}

TEST(RequireApiKey, AsyncRouteAnswersWithoutStartingItsWork) {
  bool started = false;
  net::Router router;
  router.filter(AccessPolicy(cors(std::nullopt, "abc123")).filter());
  // The async handler reports its end itself: x.done() gives the completion callback and the
  // second pair of parentheses calls it. A refused request never gets that far, so its completion
  // has to come from the router.
  router.handle("/api/token/list", {.runsOn = net::RunsOn::async,
                                    .handler = [&](net::Exchange& x) {
                                      started = true;
                                      x.done()();
                                    },
                                    .access = static_cast<int>(Access::crossSite),
                                    .method = {}});
  for (const char* sent : {"", "abc123"}) {
    SCOPED_TRACE(sent);
    // The handler captures this flag by reference and one router serves both rounds, so it is
    // cleared before each.
    started = false;
    int doneCalls = 0;
    auto res = std::make_shared<net::Response>();
    net::Request req = request("POST", {});
    if (*sent) req.headers.add("X-Api-Key", sent);
    router.serve(req, res, [&] { ++doneCalls; });
    // Exactly one call, whether refused or served: with none the client would wait for ever, and a
    // second would complete an exchange that is already over.
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(started, *sent != '\0');
    EXPECT_EQ(res->status, *sent ? 200 : 401);
  }
}

// The order of the checks on each kind of route, with every setting on: the Host before the key
// (a foreign page learns nothing of the key), the preflight before the key, the key before an own
// route's method, and CORS headers on the cross-site routes only.
TEST(AccessPolicy, ChecksInOrderForEachKindOfRoute) {
  const std::string key = "k3y-0123456789";
  const AccessPolicy policy(loopbackBound(key));
  // The routes have empty handlers because authorise() is called directly here, with no router to
  // run them.
  const net::Route crossSite{.runsOn = net::RunsOn::worker,
                             .handler = {},
                             .access = static_cast<int>(Access::crossSite),
                             .method = {}};
  const net::Route own{.runsOn = net::RunsOn::worker, .handler = {}, .access = static_cast<int>(Access::own),
                       .method = "GET"};
  const net::Route open{.runsOn = net::RunsOn::network, .handler = {}, .access = static_cast<int>(Access::open),
                        .method = {}};
  const std::pair<std::string, std::string> local{"Host", "localhost:8080"}, foreign{"Host", "evil.example"},
      rightKey{"X-Api-Key", key}, wrongKey{"X-Api-Key", "k3y-0123456788"};
  // The wrong method is reported in the body only; the HTTP status of that answer stays 200.
  const std::string method405 = "{\"code\":405,\"message\":\"method: use GET\"}\n";
  struct Case {
    const char* name;
    const net::Route* route;  // nullptr: an unknown path
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: passed on to the handler (or to the 404)
    std::string body;
    bool cors;
  };
  // Rows carry a later check's input to prove the order: ForeignHostBeforeKey sends the right key
  // and still gets 403, and TwoHostsBeforeKey gets 400 in spite of its wrong key. On the own route
  // OPTIONS is no preflight: without the key it gets 401, with it the method error. A status of
  // 200 still means the policy answered; only 0 means it let the request on.
  const std::vector<Case> cases = {
      {"ForeignHostBeforeKey", &crossSite, "GET", {foreign, rightKey}, 403, "403 Forbidden: Host not allowed\n", false},
      {"ForeignHostBeforePreflight", &crossSite, "OPTIONS", {foreign}, 403, "403 Forbidden: Host not allowed\n", false},
      {"ForeignHostOnOwnRoute", &own, "GET", {foreign, rightKey}, 403, "403 Forbidden: Host not allowed\n", false},
      {"ForeignHostOnConsoleFile", &open, "GET", {foreign}, 403, "403 Forbidden: Host not allowed\n", false},
      {"ForeignHostOnUnknownPath", nullptr, "GET", {foreign}, 403, "403 Forbidden: Host not allowed\n", false},
      {"TwoHostsBeforeKey", &crossSite, "GET", {local, local, wrongKey}, 400, "400 Bad Request\n", false},
      {"PreflightWithoutKey", &crossSite, "OPTIONS", {local}, 200, "", true},
      {"CrossSiteWithoutKey", &crossSite, "GET", {local}, 401, "401 Unauthorized\n", true},
      {"CrossSiteWrongKey", &crossSite, "POST", {local, wrongKey}, 401, "401 Unauthorized\n", true},
      {"CrossSiteRightKey", &crossSite, "POST", {local, rightKey}, 0, "", true},
      {"OwnRouteNoPreflight", &own, "OPTIONS", {local}, 401, "401 Unauthorized\n", false},
      {"OwnRouteKeyBeforeMethod", &own, "POST", {local, wrongKey}, 401, "401 Unauthorized\n", false},
      {"OwnRouteOtherMethod", &own, "OPTIONS", {local, rightKey}, 200, method405, false},
      {"OwnRouteLowerCaseMethod", &own, "get", {local, rightKey}, 200, method405, false},
      {"OwnRouteItsMethod", &own, "GET", {local, rightKey}, 0, "", false},
      {"ConsoleFileWithoutKey", &open, "GET", {local}, 0, "", false},
      {"UnknownPathWithoutKey", nullptr, "POST", {local}, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request req = request(c.method, c.headers);
    net::Response res;
    EXPECT_EQ(policy.authorise(req, c.route, res), c.status != 0);
    if (c.status != 0) {
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, c.body);
    }
    // Checked for passed and refused requests alike: a cross-site 401 must carry the CORS fields,
    // or the page could not read it, while a Host refusal must not.
    EXPECT_EQ(res.headers.has("Access-Control-Allow-Origin"), c.cors);
    EXPECT_EQ(res.headers.has("Access-Control-Allow-Headers"), c.cors);
  }
}

}  // namespace
}  // namespace pricing::app
