/*
 * Tests the outbound HTTP client from the inside out: URL normalisation, the cookie jar and host
 * matching as plain calls, then whole exchanges with a local HTTPS server. Table tests feed their
 * rows to one body through gtest parameters. In the server tests a handler scripts the answers,
 * send() makes the call, and the test checks the returned result against the requests the server
 * recorded. Certificates and prepared settings are shared by a suite, but the server belongs to
 * one test, so serve() has to succeed before url() is used. Handlers run on the server's thread
 * and may capture test locals, which must outlive the last request.
 */
#include "net/outbound.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "common/text.hpp"
#include "net/cookie_jar.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server.hpp"

namespace pricing::net {
namespace {

using pricing::testing::Delivery;
using pricing::testing::CannedResponse;
using pricing::testing::RecordedRequest;
using pricing::testing::TestHttpServer;
using pricing::testing::TlsFiles;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// URL normalisation

struct NormaliseCase {
  // Becomes the gtest name of the row, so it must be unique within the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string in;
  std::optional<std::string> out;  // nullopt: refused
  std::string error;               // expected error text when refused
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of the struct.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const NormaliseCase& c, std::ostream* os) { *os << c.name; }

class NormaliseUrl : public ::testing::TestWithParam<NormaliseCase> {};

// Checks both result fields for each row: an accepted URL must come with an empty error, and a
// refused one must have no URL at all.
TEST_P(NormaliseUrl, Rewrites) {
  const auto& c = GetParam();
  NormalisedUrl got = normaliseUrl(c.in);
  EXPECT_EQ(got.url, c.out);
  EXPECT_EQ(got.error, c.error);
}

// Pairs are sorted by the unsigned bytes of the decoded key, so Z (0x5A) precedes z (0x7A), and é
// (0xC3) comes last, where signed chars would put it first. Equal keys keep their order:
// b=2&a=z&a=y gives a=z&a=y&b=2. A piece with a bad escape or a semicolon is dropped without
// failing the URL: of a=%zz&b=%4&c=%41&d%=1 only c survives, and %41 comes out as a plain A. A
// control byte, by contrast, refuses the whole URL, even inside the fragment that would have been
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, NormaliseUrl,
    ::testing::Values(
        NormaliseCase{"KeysSorted",
                      "https://h/p?dataType=0&page=1&sortType=7&userArea=13003000000&quaSelect=2&keyword=9787&"
                      "actionPath=sortType",
                      "https://h/p?actionPath=sortType&dataType=0&keyword=9787&page=1&quaSelect=2&sortType=7&"
                      "userArea=13003000000",
                      ""},
        NormaliseCase{"CommaEscaped", "https://h/p?actionPath=sortType,quality",
                      "https://h/p?actionPath=sortType%2Cquality", ""},
        NormaliseCase{"ChineseAsUtf8", "https://h/s?keyword=\xE4\xB8\xAD\xE6\x96\x87",
                      "https://h/s?keyword=%E4%B8%AD%E6%96%87", ""},
        NormaliseCase{"LowerHexComesBackUpper", "https://h/s?q=%e4%b8%ad", "https://h/s?q=%E4%B8%AD", ""},
        NormaliseCase{"BlankAsPlus", "https://h/s?a=x y&b=x%20y&c=x+y", "https://h/s?a=x+y&b=x+y&c=x+y", ""},
        NormaliseCase{"PlusAndUnreservedKept", "https://h/s?k=a%2Bb&u=-_.~", "https://h/s?k=a%2Bb&u=-_.~", ""},
        NormaliseCase{"RepeatedKeyKeepsOrder", "https://h/s?b=2&a=z&a=y", "https://h/s?a=z&a=y&b=2", ""},
        NormaliseCase{"UnsignedByteOrder", "https://h/s?%C3%A9=1&z=2&Z=3", "https://h/s?Z=3&z=2&%C3%A9=1", ""},
        NormaliseCase{"SemicolonPieceDropped", "https://h/s?a=1;b=2&c=3", "https://h/s?c=3", ""},
        NormaliseCase{"BadEscapeDropped", "https://h/s?a=%zz&b=%4&c=%41&d%=1", "https://h/s?c=A", ""},
        NormaliseCase{"EmptyPiecesAndBareKeys", "https://h/s?&&flag&x=1&", "https://h/s?flag=&x=1", ""},
        NormaliseCase{"FragmentDropped", "https://h/p?b=1#frag?z=9", "https://h/p?b=1", ""},
        NormaliseCase{"FragmentWithoutQuery", "https://h/p#top", "https://h/p", ""},
        NormaliseCase{"EmptyQueryLeavesNoMark", "https://h/p?", "https://h/p", ""},
        NormaliseCase{"AllPiecesDroppedLeavesNoMark", "https://h/p?a;b&c=%g0", "https://h/p", ""},
        NormaliseCase{"SchemeLowered", "HTTP://Shop:8080/p?b=1&a=2", "http://Shop:8080/p?a=2&b=1", ""},
        NormaliseCase{"BlankInPathEscaped", "https://h/a b/\xE4\xB8\xAD", "https://h/a%20b/%E4%B8%AD", ""},
        NormaliseCase{"ControlByte", "https://h/p?q=a\x01", std::nullopt,
                      "parse \"https://h/p?q=a\\x01\": net/url: invalid control character in URL"},
        NormaliseCase{"DeleteByteInFragment", "https://h/p#a\x7f", std::nullopt,
                      "parse \"https://h/p#a\\x7f\": net/url: invalid control character in URL"},
        NormaliseCase{"LineFeed", "https://h/p\n", std::nullopt,
                      "parse \"https://h/p\\n\": net/url: invalid control character in URL"},
        NormaliseCase{"OtherScheme", "ftp://h/p", std::nullopt, "unsupported protocol scheme \"ftp\""},
        NormaliseCase{"NoScheme", "h/p?a=1", std::nullopt, "unsupported protocol scheme \"\""},
        NormaliseCase{"NoHost", "https:///p", std::nullopt, "http: no Host in request URL"},
        NormaliseCase{"OpaqueNoHost", "http:p", std::nullopt, "http: no Host in request URL"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Cookie jar

using Cookies = std::vector<std::pair<std::string, std::string>>;
// The jar is handed the time on each call, so expiry is judged against this fixed instant and not
// the wall clock. That keeps the 1970 date in the past and the 2098 date in the future on whatever
// day the tests run.
const CookieJar::Clock::time_point kNow = CookieJar::Clock::from_time_t(1'700'000'000);  // 2023-11-14

struct JarCase {
  const char* name;
  std::string setCookie;  // received from https://shop.example/books/list
  // The flag in front is true for https: the Secure row that must send nothing sets it to false.
  CookieOrigin to;
  // Compared in order; an empty list means the cookie was refused, expired or does not match this
  // origin.
  Cookies sent;
};
void PrintTo(const JarCase& c, std::ostream* os) { *os << c.name; }

class JarRules : public ::testing::TestWithParam<JarCase> {};

// Stores and reads at the same instant, so Max-Age=60 is still alive and only Max-Age=0 or a past
// date can expire a cookie here.
TEST_P(JarRules, SendsOnlyWhereTheRulesAllow) {
  const auto& c = GetParam();
  CookieJar jar;
  jar.receive(CookieOrigin{true, "shop.example", "/books/list"}, c.setCookie, kNow);
  EXPECT_EQ(jar.cookiesFor(c.to, kNow), c.sent);
}

// Without a Path attribute the cookie gets the directory of the page that set it: /books/list
// gives /books. That matches /books/x but not /bookshelf, where the next character is not a slash.
// Without Domain the cookie stays with the exact host; with it, the sender must lie under the
// named domain, so shop.example may set Domain=example but not Domain=other.example. When Max-Age
// and Expires disagree, Max-Age decides.
INSTANTIATE_TEST_SUITE_P(
    Table, JarRules,
    ::testing::Values(
        JarCase{"DefaultPathIsTheDirectory", "a=1", {true, "shop.example", "/books/x"}, {{"a", "1"}}},
        JarCase{"DefaultPathNotAbove", "a=1", {true, "shop.example", "/"}, {}},
        JarCase{"PathPrefixOnlyAtSlash", "a=1", {true, "shop.example", "/bookshelf"}, {}},
        JarCase{"HostOnlyNotToSubdomain", "a=1; Path=/", {true, "www.shop.example", "/"}, {}},
        JarCase{
            "DomainCoversSubdomain", "a=1; Path=/; Domain=shop.example", {true, "www.shop.example", "/"}, {{"a", "1"}}},
        JarCase{"DomainLeadingDotAndCase",
                "a=1; path=/; DOMAIN=.SHOP.Example",
                {true, "a.shop.example", "/"},
                {{"a", "1"}}},
        JarCase{"DomainParentAllowed", "a=1; Path=/; Domain=example", {true, "other.example", "/"}, {{"a", "1"}}},
        JarCase{"ForeignDomainRefused", "a=1; Path=/; Domain=other.example", {true, "other.example", "/"}, {}},
        JarCase{"SecureNotOverHttp", "a=1; Path=/; Secure", {false, "shop.example", "/"}, {}},
        JarCase{"SecureOverHttps", "a=1; Path=/; Secure", {true, "shop.example", "/"}, {{"a", "1"}}},
        JarCase{"MaxAgeZeroNotStored", "a=1; Path=/; Max-Age=0", {true, "shop.example", "/"}, {}},
        JarCase{"MaxAgeWinsOverExpires",
                "a=1; Path=/; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
                {true, "shop.example", "/"},
                {{"a", "1"}}},
        JarCase{"PastExpiresNotStored",
                "a=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
                {true, "shop.example", "/"},
                {}},
        JarCase{"FutureExpiresKept",
                "a=1; Path=/; Expires=Wed, 01 Jan 2098 00:00:00 GMT",
                {true, "shop.example", "/"},
                {{"a", "1"}}},
        JarCase{"QuotedValueUnquoted", "a=\"x y\"; Path=/", {true, "shop.example", "/"}, {{"a", "x y"}}},
        JarCase{"BadNameRefused", "a b=1; Path=/", {true, "shop.example", "/"}, {}},
        JarCase{"NoEqualsRefused", "flag; Path=/", {true, "shop.example", "/"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one jar through a series of steps, so the order of the receive() calls matters: it sets
// the age that breaks ties between paths of equal length.
TEST(CookieJarLife, ReplacesDeletesExpiresAndOrdersByPathThenAge) {
  CookieJar jar;
  const CookieOrigin shop{true, "shop.example", "/books/list"};
  jar.receive(shop, "a=1; Path=/", kNow);
  jar.receive(shop, "b=2; Path=/", kNow);
  jar.receive(shop, "deep=3; Path=/books", kNow);
  jar.receive(shop, "a=4; Path=/", kNow);  // replaces a, keeps its age
  jar.receive(shop, "short=5; Path=/; Max-Age=60", kNow);
  // The longest path comes first, so deep (/books) leads although it was stored third. The others
  // share the path / and follow by age; a is still ahead of b because replacing its value did not
  // make it younger.
  EXPECT_EQ(jar.cookiesFor({true, "shop.example", "/books/x"}, kNow),
            (Cookies{{"deep", "3"}, {"a", "4"}, {"b", "2"}, {"short", "5"}}));

  // A zero Max-Age removes the stored cookie of the same name, domain and path; the empty value is
  // irrelevant.
  jar.receive(shop, "b=; Path=/; Max-Age=0", kNow);
  jar.receive(shop, "deep=; Path=/elsewhere; Max-Age=0", kNow);  // another path: another cookie
  // 61 seconds later short has outlived its 60 seconds and b has been deleted. The path /books
  // keeps deep away from a request for /, so only a is left.
  EXPECT_EQ(jar.cookiesFor({true, "shop.example", "/"}, kNow + 61s), (Cookies{{"a", "4"}}));
}

// The host goes first and the possible parent second, and the relation is one-way: localhost is
// not under sub.localhost. A shared ending is not enough, since a dot must stand before it:
// xlocalhost ends in localhost, and ::1 ends in 1 after a colon, yet both are refused.
TEST(DomainOrSubdomain, ComparesWholeLabels) {
  struct Case {
    std::string host, parent;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"localhost", "localhost", true},
                                         {"sub.localhost", "localhost", true},
                                         {"a.b.localhost", "localhost", true},
                                         {"xlocalhost", "localhost", false},
                                         {"127.0.0.1", "localhost", false},
                                         {"localhost", "sub.localhost", false},
                                         {"::1", "1", false}})
    EXPECT_EQ(isDomainOrSubdomain(c.host, c.parent), c.want) << c.host << " under " << c.parent;
}

// ---------------------------------------------------------------------------------------------
// Against a local HTTPS server

// Sets an environment variable for the scope and restores it afterwards.
class ScopedEnv {
 public:
  // Keeps only the pointer to the name, so the name must outlive the object; the callers pass
  // string literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may stop being
    // valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset is removed again rather than set to an empty string, since
    // programs can tell the two apart. This is why old_ is an optional.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly over a value set in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Leaves the status at the default of CannedResponse, which the tests read back as 200.
CannedResponse ok(std::string body = "done") {
  CannedResponse r;
  r.body = std::move(body);
  return r;
}

CannedResponse redirect(int status, std::string location) {
  CannedResponse r;
  // The reason word is the same for each code, so a client can only tell the redirect kinds apart
  // by the number.
  r.status = std::to_string(status) + " Moved";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Lower-cased names, sorted: the exact set of fields a request carried, whatever order curl uses.
std::vector<std::pair<std::string, std::string>> fieldSet(const RecordedRequest& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    for (char& ch : name) ch = asciiLower(ch);
    out.emplace_back(std::move(name), v);
  }
  // Sorting makes the comparison independent of sending order but keeps duplicates, so a field
  // sent twice still fails an exact match.
  std::sort(out.begin(), out.end());
  return out;
}

// Used as failure text only: it keeps the spelling and order of the fields as received, which
// fieldSet() throws away.
std::string fieldsText(const RecordedRequest& req) {
  std::string out = req.requestLine + "\n";
  for (const auto& [k, v] : req.headers) out += k + ": " + v + "\n";
  return out;
}

// Base of the plain server tests and of the parameterised suites further down. gtest builds a new
// fixture object for each test, so server_ starts out null every time, while the static members
// carry over from test to test.
class OutboundServer : public ::testing::Test {
 protected:
  // Runs once for each suite, including the derived ones, and they all fill the same static
  // members. Making the certificates here spares the single tests that cost.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<pricing::testing::TempDir>();
    auto trusted = pricing::testing::makeTestPki(dir_->path() / "trusted", {"localhost", "sub.localhost"});
    // A second, unrelated authority for the same host names. Its CA file never reaches the
    // settings, so a server using this certificate fails on trust and not on a name mismatch.
    auto untrusted = pricing::testing::makeTestPki(dir_->path() / "untrusted", {"localhost", "sub.localhost"});
    if (!trusted || !untrusted) {
      // Only recorded here; SetUp() turns it into a failure of each test, so no test runs with
      // empty certificate paths.
      pkiError_ = !trusted ? trusted.error() : untrusted.error();
      return;
    }
    trusted_ = TlsFiles{trusted->certFile, trusted->keyFile};
    untrusted_ = TlsFiles{untrusted->certFile, untrusted->keyFile};
    // The second value is the default agent: the wire tests expect it as User-Agent when the
    // caller sets none.
    settings_ = prepareOutbound(OutboundSettings{trusted->caFile, "goods-pricing-test/1.0"});
  }
  static void TearDownTestSuite() {
    // The settings are released before the directory that holds the CA file they were prepared
    // from.
    settings_ = {};
    dir_.reset();
  }

  // A fatal failure in SetUp() makes gtest skip the test body, but TearDown() still runs.
  void SetUp() override { ASSERT_TRUE(pkiError_.empty()) << pkiError_; }
  void TearDown() override {
    // The pointer is null when SetUp() failed or when the test never called serve(). Some tests
    // have already stopped the server themselves, so stop() must allow a second call.
    if (server_) server_->stop();
  }

  // Starts the server of this test; false (with a failure recorded) when it cannot.
  bool serve(TestHttpServer::Handler handler, bool trustedCertificate = true) {
    // Stored in the member before it starts, because handlers reach the port through server_ as
    // soon as the first request arrives.
    server_ = std::make_unique<TestHttpServer>(std::move(handler), trustedCertificate ? trusted_ : untrusted_);
    auto started = server_->start();
    // The fatal ASSERT macros need a function returning void, so this records a non-fatal failure
    // and returns false. Callers wrap the call in ASSERT_TRUE to end the test.
    if (!started) ADD_FAILURE() << started.error();
    return started.has_value();
  }
  // Dereferences server_, so it may only be called after serve(). Passing another host reaches the
  // same server under a different name, which is how the redirect tests change hosts.
  std::string url(std::string_view target, std::string_view host = "localhost") const {
    return server_->url(host, target);
  }

  // Leaves the method, the body limit and the over-limit choice at their defaults, so tests that
  // pass the result straight to send() also pin those defaults.
  static OutboundRequest get(std::string url) {
    OutboundRequest r;
    r.url = std::move(url);
    // Generous: under a sanitizer on a loaded machine a TLS handshake alone can take seconds.
    r.connectTimeout = 20s;
    r.deadline = 20s;
    return r;
  }

  // Sends under the suite's settings, which trust the test certificate authority.
  static OutboundResult send(const OutboundRequest& request) { return sendOutbound(request, settings_); }

  static inline std::unique_ptr<pricing::testing::TempDir> dir_;
  static inline std::string pkiError_;
  // Both are valid for localhost and sub.localhost; they differ in the authority that signed them.
  static inline TlsFiles trusted_, untrusted_;
  static inline PreparedSettings settings_;
  std::unique_ptr<TestHttpServer> server_;
};

struct WireCase {
  const char* name;
  std::string method;
  std::string target;  // as the caller writes it
  std::vector<std::pair<std::string, std::string>> headers;
  // With nullopt there is no form at all, and the content type then falls back to JSON, even on a
  // GET.
  std::optional<std::string> formBody;
  std::string wantLine;
  std::vector<std::pair<std::string, std::string>> wantExtra;  // fields besides host, encoding, connection
  std::string wantBody;
  // Comes last and has a default so that rows without a JSON body can leave it out.
  std::optional<std::string> jsonBody = std::nullopt;
};
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class RequestOnTheWire : public OutboundServer, public ::testing::WithParamInterface<WireCase> {};

// Sends one request per row and compares the request line, the complete set of fields and the body
// with what the server received.
TEST_P(RequestOnTheWire, CarriesExactlyTheseFields) {
  const auto& c = GetParam();
  ASSERT_TRUE(serve([](const RecordedRequest&) { return ok(); }));
  // A proxy the environment names must be ignored: this one refuses every connection.
  pricing::testing::RefusingPort deadProxy;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(deadProxy.port());
  // NO_PROXY is emptied as well: a value inherited from the machine could exempt localhost and
  // hide the fact that a proxy variable was obeyed. The values go back when the test ends.
  ScopedEnv e1("https_proxy", proxy), e2("HTTPS_PROXY", proxy), e3("http_proxy", proxy), e4("ALL_PROXY", proxy),
      e5("all_proxy", proxy), e6("NO_PROXY", "");

  OutboundRequest req = get(url(c.target));
  req.method = c.method;
  req.headers = c.headers;
  req.formBody = c.formBody;
  req.jsonBody = c.jsonBody;
  OutboundResult res = send(req);
  ASSERT_TRUE(res.ok()) << bracketList(res.errors);

  auto seen = server_->requests();
  // Exactly one request also rules out a silent retry.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, c.wantLine);
  auto want = c.wantExtra;
  // The port is known only once the server runs, so this field cannot be part of the table. It
  // appears in Host because it is not the https default.
  want.emplace_back("host", "localhost:" + std::to_string(server_->port()));
  want.emplace_back("accept-encoding", "gzip");
  // The client gives up the connection after each exchange; the redirect limit test counts one
  // connection per request.
  want.emplace_back("connection", "close");
  std::sort(want.begin(), want.end());
  // An exact match, so a field that curl adds by itself, such as its default Accept, fails the
  // test just as a missing one does.
  EXPECT_EQ(fieldSet(seen[0]), want) << fieldsText(seen[0]);
  EXPECT_EQ(seen[0].body, c.wantBody);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestOnTheWire,
    ::testing::Values(
        WireCase{"GetWithCallerFields",
                 "GET",
                 "/search?page=2&keyword=%E4%B8%AD+x&bad=%z&actionPath=a,b#frag",
                 {{"Accept", "text/html"}, {"Referer", "https://shop.example/"}, {"Cookie", "sid=abc; lang=en"}},
                 std::nullopt,
                 "GET /search?actionPath=a%2Cb&keyword=%E4%B8%AD+x&page=2 HTTP/1.1",
                 {{"accept", "text/html"},
                  {"content-type", "application/json"},
                  {"cookie", "sid=abc; lang=en"},
                  {"referer", "https://shop.example/"},
                  {"user-agent", "goods-pricing-test/1.0"}},
                 ""},
        WireCase{"FormPostWithCallerAgent",
                 "POST",
                 "/callback",
                 {{"User-Agent", "Mozilla/5.0 (pricing)"}, {"Content-Type", "text/plain"}},
                 "name=%E4%B8%AD&n=1",
                 "POST /callback HTTP/1.1",
                 {{"content-length", "18"},
                  {"content-type", "application/x-www-form-urlencoded"},
                  {"user-agent", "Mozilla/5.0 (pricing)"}},
                 "name=%E4%B8%AD&n=1"},
        WireCase{
            "PostWithoutBodyIsJson",
            "POST",
            "/login",
            {},
            std::nullopt,
            "POST /login HTTP/1.1",
            {{"content-length", "0"}, {"content-type", "application/json"}, {"user-agent", "goods-pricing-test/1.0"}},
            ""},
        WireCase{"JsonPostGoesAsIs",
                 "POST",
                 "/hook?key=k",
                 {},
                 std::nullopt,
                 "POST /hook?key=k HTTP/1.1",
                 {{"content-length", "23"},
                  {"content-type", "application/json"},
                  {"user-agent", "goods-pricing-test/1.0"}},
                 R"({"text":"\u4e2d","n":1})",
                 R"({"text":"\u4e2d","n":1})"},
        WireCase{"FormBodyWinsOverJson",
                 "POST",
                 "/callback",
                 {},
                 "a=1",
                 "POST /callback HTTP/1.1",
                 {{"content-length", "3"},
                  {"content-type", "application/x-www-form-urlencoded"},
                  {"user-agent", "goods-pricing-test/1.0"}},
                 "a=1",
                 R"({"a":1})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutboundServer, GzipBodyIsInflatedAndNoLongerLabelledGzip) {
  std::string big;
  // Numbered words make the text differ along its length, so a lost or repeated chunk would show
  // in the comparison.
  for (int i = 0; big.size() < 150'000; ++i) big += "book " + std::to_string(i) + ";";
  ASSERT_TRUE(serve([&](const RecordedRequest&) {
    CannedResponse r = ok(big);
    r.gzip = true;
    return r;
  }));
  OutboundResult res = send(get(url("/big")));
  ASSERT_TRUE(res.ok()) << bracketList(res.errors);
  EXPECT_EQ(res.response->body, big);
  // Content-Encoding and Content-Length describe the compressed bytes. Left in place, they would
  // mislead a caller who now holds the inflated body.
  EXPECT_FALSE(res.response->headers.has("Content-Encoding"));
  EXPECT_FALSE(res.response->headers.has("Content-Length"));
}

TEST_F(OutboundServer, StatusTextIsTheReasonAsSent) {
  struct Case {
    std::string statusLine;
    int status;
  };
  // statusText is the code plus the reason exactly as sent: the double and trailing blanks in the
  // third row survive, and a line with no reason yields just 503.
  const std::vector<Case> cases{{"404 Not Found", 404}, {"299 Odd", 299}, {"200 All  good ", 200}, {"503", 503}};
  // Read on the server thread.
  std::atomic<size_t> next = 0;
  ASSERT_TRUE(serve([&](const RecordedRequest&) {
    CannedResponse r = ok();
    r.status = cases[next].statusLine;
    return r;
  }));
  // The index moves only after send() has returned, so the handler sees the row that the checks
  // below use.
  for (; next < cases.size(); ++next) {
    OutboundResult res = send(get(url("/status")));
    ASSERT_TRUE(res.ok()) << bracketList(res.errors);
    EXPECT_EQ(res.response->status, cases[next].status);
    EXPECT_EQ(res.response->statusText, cases[next].statusLine);
  }
}

// The first answer sets fields of its own, hop and X-Hop, which must not leak into the final
// response. Repeated names must stay separate entries in arrival order and not be merged.
TEST_F(OutboundServer, HeadersAreTheLastAnswersInArrivalOrder) {
  ASSERT_TRUE(serve([](const RecordedRequest& req) {
    if (req.path() == "/first") {
      CannedResponse r = redirect(302, "/second");
      r.headers.emplace_back("Set-Cookie", "hop=1; Path=/");
      r.headers.emplace_back("X-Hop", "yes");
      return r;
    }
    CannedResponse r = ok();
    r.headers = {{"Set-Cookie", "first=1"}, {"X-Mid", "m"}, {"Set-Cookie", "second=2"}};
    return r;
  }));
  OutboundResult res = send(get(url("/first")));
  ASSERT_TRUE(res.ok()) << bracketList(res.errors);
  std::vector<std::pair<std::string, std::string>> fields;
  // Content-Length and Connection do not come from the handler's list, so they are skipped before
  // the exact comparison.
  for (const auto& f : res.response->headers.fields())
    if (!equalsIgnoreAsciiCase(f.first, "Content-Length") && !equalsIgnoreAsciiCase(f.first, "Connection"))
      fields.push_back(f);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"Set-Cookie", "first=1"}, {"X-Mid", "m"}, {"Set-Cookie", "second=2"}}));
  // Looking up a repeated name by value() gives its first occurrence.
  EXPECT_EQ(res.response->headers.value("Set-Cookie"), "first=1");
}

struct RedirectCase {
  const char* name;
  std::string method;
  std::optional<std::string> formBody;
  // Must already be in normalised form, because the handler compares it with the target that
  // arrives; otherwise the redirect would never be sent.
  std::string start;     // target of the first request
  int status;            // of the first answer
  std::string location;  // "{port}" stands for the server's port
  std::string wantLine;  // request line of the second request
  std::string wantHost;  // Host of the second request, without port
  // Describes the second request: a POST turned into GET has lost its form and so carries the JSON
  // type again.
  std::string wantType;
  std::string wantBody;
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class Redirects : public OutboundServer, public ::testing::WithParamInterface<RedirectCase> {};

// The server redirects only the start target and answers 200 to the rest, so a correct client
// makes exactly two requests and the second one can be checked in full.
TEST_P(Redirects, SecondRequestIsAsExpected) {
  const auto& c = GetParam();
  ASSERT_TRUE(serve([&](const RecordedRequest& req) {
    if (req.target != c.start) return ok();
    std::string location = c.location;
    // The table is built before any server has a port, so the placeholder is filled in here; 6 is
    // the length of {port}.
    if (auto at = location.find("{port}"); at != std::string::npos)
      location.replace(at, 6, std::to_string(server_->port()));
    return redirect(c.status, location);
  }));
  OutboundRequest req = get(url(c.start));
  req.method = c.method;
  req.formBody = c.formBody;
  OutboundResult res = send(req);
  ASSERT_TRUE(res.ok()) << bracketList(res.errors);
  EXPECT_EQ(res.response->status, 200);
  EXPECT_EQ(res.response->body, "done");

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].requestLine, c.wantLine);
  EXPECT_EQ(seen[1].header("Host"), c.wantHost + ":" + std::to_string(server_->port()));
  // Comparing the whole list also catches a second Content-Type left over from the first request.
  EXPECT_EQ(seen[1].values("Content-Type"), std::vector<std::string>{c.wantType});
  EXPECT_EQ(seen[1].body, c.wantBody);
  // A request that changed from POST to GET must drop the length along with the body.
  if (seen[1].method == "GET") {
    EXPECT_TRUE(seen[1].values("Content-Length").empty()) << fieldsText(seen[1]);
  }
}

constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kJson = "application/json";

// 301, 302 and 303 turn a POST into a GET without a body, while 307 and 308 repeat the method and
// the form bytes unchanged. Locations are resolved against the current URL and then normalised:
// from /a/b/page, ../up?b=2&a=1#f becomes /a/up, the query is sorted to a=1&b=2 and the fragment
// goes. A location of just ?q=1 keeps the path and replaces the old query.
INSTANTIATE_TEST_SUITE_P(
    Table, Redirects,
    ::testing::Values(RedirectCase{"Found302PostBecomesGet", "POST", "a=1", "/form", 302, "/next", "GET /next HTTP/1.1",
                                   "localhost", kJson, ""},
                      RedirectCase{"Moved301PostBecomesGet", "POST", "a=1", "/form", 301, "/next", "GET /next HTTP/1.1",
                                   "localhost", kJson, ""},
                      RedirectCase{"SeeOther303PostBecomesGet", "POST", "a=1", "/form", 303, "/next",
                                   "GET /next HTTP/1.1", "localhost", kJson, ""},
                      RedirectCase{"Found302GetStaysGet", "GET", std::nullopt, "/page", 302, "/next",
                                   "GET /next HTTP/1.1", "localhost", kJson, ""},
                      RedirectCase{"Temporary307KeepsPostAndBody", "POST", "a=1&b=%2C", "/form", 307, "/next",
                                   "POST /next HTTP/1.1", "localhost", kForm, "a=1&b=%2C"},
                      RedirectCase{"Permanent308KeepsPostAndBody", "POST", "a=1", "/form", 308, "/next",
                                   "POST /next HTTP/1.1", "localhost", kForm, "a=1"},
                      RedirectCase{"RelativeToDirectory", "GET", std::nullopt, "/dir/page", 302, "x",
                                   "GET /dir/x HTTP/1.1", "localhost", kJson, ""},
                      RedirectCase{"DotSegmentsAndQueryNormalised", "GET", std::nullopt, "/a/b/page", 302,
                                   "../up?b=2&a=1#f", "GET /a/up?a=1&b=2 HTTP/1.1", "localhost", kJson, ""},
                      RedirectCase{"QueryOnly", "GET", std::nullopt, "/dir/page?old=1", 302, "?q=1",
                                   "GET /dir/page?q=1 HTTP/1.1", "localhost", kJson, ""},
                      RedirectCase{"SchemeRelative", "GET", std::nullopt, "/page", 302, "//127.0.0.1:{port}/x",
                                   "GET /x HTTP/1.1", "127.0.0.1", kJson, ""},
                      RedirectCase{"Absolute", "GET", std::nullopt, "/page", 301,
                                   "https://sub.localhost:{port}/abs?z=1&y=2", "GET /abs?y=2&z=1 HTTP/1.1",
                                   "sub.localhost", kJson, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With no target to follow, the 302 is returned as an ordinary answer with its body, and not as an
// error.
TEST_F(OutboundServer, RedirectWithoutLocationIsTheAnswer) {
  ASSERT_TRUE(serve([](const RecordedRequest&) {
    CannedResponse r = ok("moved, but not telling");
    r.status = "302 Found";
    return r;
  }));
  OutboundResult res = send(get(url("/nowhere")));
  ASSERT_TRUE(res.ok()) << bracketList(res.errors);
  EXPECT_EQ(res.response->status, 302);
  EXPECT_EQ(res.response->body, "moved, but not telling");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(OutboundServer, FollowsTenRedirectsAndRefusesTheEleventh) {
  std::atomic<int> redirectsWanted = 0;  // read on the server thread
  ASSERT_TRUE(serve([&](const RecordedRequest& req) {
    // The hop number travels in the path: with a limit of 10, /hop/3 redirects to /hop/4, and
    // /hop/10 is the first to answer with a body.
    int n = std::stoi(req.path().substr(std::string("/hop/").size()));
    return n < redirectsWanted ? redirect(302, "/hop/" + std::to_string(n + 1)) : ok("end");
  }));

  redirectsWanted = 10;
  OutboundResult res = send(get(url("/hop/0")));
  ASSERT_TRUE(res.ok()) << bracketList(res.errors);
  EXPECT_EQ(res.response->body, "end");
  // Ten redirects make eleven requests, /hop/0 to /hop/10.
  EXPECT_EQ(server_->requests().size(), 11u);
  EXPECT_EQ(server_->connections(), 11);

  redirectsWanted = 11;
  res = send(get(url("/hop/0")));
  EXPECT_FALSE(res.response.has_value());
  // The error names the URL that would have come next. /hop/11 was announced but never requested,
  // so this call also made eleven requests and the running total is 22.
  EXPECT_EQ(res.errors, std::vector<std::string>{"Get \"" + url("/hop/11") + "\": stopped after 10 redirects"});
  EXPECT_EQ(server_->requests().size(), 22u);
}

TEST_F(OutboundServer, HandSetCookieStaysWithTheFirstHostAndItsSubdomains) {
  ASSERT_TRUE(serve([&](const RecordedRequest& req) {
    if (req.path() == "/start") return redirect(302, url("/a", "sub.localhost"));
    if (req.path() == "/a") return redirect(302, url("/b", "127.0.0.1"));
    if (req.path() == "/b") return redirect(302, url("/c", "localhost"));
    return ok();
  }));
  OutboundRequest req = get(url("/start"));
  req.headers = {{"Cookie", "sid=abc; lang=en"}, {"Authorization", "Bearer t"}};
  OutboundResult res = send(req);
  ASSERT_TRUE(res.ok()) << bracketList(res.errors);

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 4u);
  const std::vector<std::string> kept{"sid=abc; lang=en"}, none;
  EXPECT_EQ(seen[0].values("Cookie"), kept);
  EXPECT_EQ(seen[1].values("Cookie"), kept) << "sub.localhost is under localhost";
  EXPECT_EQ(seen[2].values("Cookie"), none) << "127.0.0.1 is another host";
  EXPECT_EQ(seen[3].values("Cookie"), none) << "once dropped, the cookie stays dropped";
  // Authorization follows the same rule as the hand-set cookie: kept for the subdomain, gone after
  // the detour to another host.
  EXPECT_EQ(seen[1].values("Authorization"), std::vector<std::string>{"Bearer t"});
  EXPECT_EQ(seen[3].values("Authorization"), none);
}

// Cookies set during the chain live in a jar beside the caller's own Cookie field, and each
// request merges the two.
TEST_F(OutboundServer, ChainCookiesJoinAndReplaceHandSetOnes) {
  ASSERT_TRUE(serve([&](const RecordedRequest& req) {
    if (req.path() == "/start") {
      CannedResponse r = redirect(302, "/next");
      r.headers.emplace_back("Set-Cookie", "sid=new; Path=/");
      r.headers.emplace_back("Set-Cookie", "wide=1; Domain=localhost; Path=/");
      // Stored under a path that no later request visits, so it must not show up below.
      r.headers.emplace_back("Set-Cookie", "narrow=1; Path=/elsewhere");
      return r;
    }
    if (req.path() == "/next") return redirect(302, url("/sub", "sub.localhost"));
    return ok();
  }));
  OutboundRequest req = get(url("/start"));
  req.headers = {{"Cookie", "sid=old; zed=9; lang=en"}};
  OutboundResult res = send(req);
  ASSERT_TRUE(res.ok()) << bracketList(res.errors);

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 3u);
  // With nothing stored yet, the caller's cookie text goes out exactly as written.
  EXPECT_EQ(seen[0].values("Cookie"), std::vector<std::string>{"sid=old; zed=9; lang=en"});
  // sid=new takes the place of the hand-set sid=old. The remaining hand-set cookies now come out
  // as lang, zed, not in the order written, and the stored ones follow them.
  EXPECT_EQ(seen[1].values("Cookie"), std::vector<std::string>{"lang=en; zed=9; sid=new; wide=1"});
  // wide was set with a Domain and so reaches the subdomain. The hand-set sid does not return,
  // although its replacement is not sent here.
  EXPECT_EQ(seen[2].values("Cookie"), std::vector<std::string>{"lang=en; zed=9; wide=1"})
      << "sid is host-only for localhost";

  // The store belongs to one call: the next call starts empty again.
  res = send(get(url("/sub")));
  ASSERT_TRUE(res.ok()) << bracketList(res.errors);
  EXPECT_TRUE(server_->requests().back().values("Cookie").empty());
}

// A failure to connect yields the bare connection error first and then the same text again with
// the method and URL in front. Other failures in these tests give a single entry.
TEST_F(OutboundServer, FailureToConnectGivesTwoEntries) {
  pricing::testing::RefusingPort refusing;
  // Connecting to this one neither succeeds nor is refused, so only the connect timeout can end
  // the attempt.
  pricing::testing::StuckListener stuck;
  ASSERT_NE(refusing.port(), 0);
  ASSERT_TRUE(stuck.ready()) << "the kernel completed connections to a full accept queue";
  struct Case {
    std::string target;
    // Just a fragment, because the exact wording comes from curl and the system; the error is
    // lowered before the search.
    std::string cause;  // part of the connection error, lower case
  };
  // Name-resolution failures take the same path but would need a DNS query, which tests must not send.
  const std::vector<Case> cases{
      {"https://127.0.0.1:" + std::to_string(refusing.port()) + "/x", "connection refused"},
      {"https://127.0.0.1:" + std::to_string(stuck.port()) + "/x", "time"},
  };
  for (const auto& c : cases) {
    OutboundRequest req = get(c.target);
    // The stuck case lasts as long as this timeout, so it is far shorter than the default of
    // get().
    req.connectTimeout = 1s;
    OutboundResult res = send(req);
    EXPECT_FALSE(res.response.has_value());
    ASSERT_EQ(res.errors.size(), 2u) << bracketList(res.errors);
    std::string connectError = res.errors[0];
    for (char& ch : connectError) ch = asciiLower(ch);
    EXPECT_NE(connectError.find(c.cause), std::string::npos) << res.errors[0];
    EXPECT_EQ(res.errors[1], "Get \"" + c.target + "\": " + res.errors[0]);
  }
}

TEST_F(OutboundServer, UnusableUrlIsRefusedBeforeSending) {
  ASSERT_TRUE(serve([](const RecordedRequest&) { return ok(); }));
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string url;
    std::string error;
  };
  // A control character is reported by the parse step, with the bytes written as escapes so that
  // the error stays on one line. The other rows pass that step and fail under the method and URL.
  const std::vector<Case> cases{
      {"ftp://localhost:" + port + "/x", "Get \"ftp://localhost:" + port + "/x\": unsupported protocol scheme \"ftp\""},
      {"/only/a/path", "Get \"/only/a/path\": unsupported protocol scheme \"\""},
      {"https:///x", "Get \"https:///x\": http: no Host in request URL"},
      {"https://localhost:" + port + "/x\r\nX-Evil: 1",
       "parse \"https://localhost:" + port + "/x\\r\\nX-Evil: 1\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    OutboundResult res = send(get(c.url));
    EXPECT_EQ(res.errors, std::vector<std::string>{c.error});
    EXPECT_FALSE(res.response.has_value());
  }
  OutboundRequest smuggler = get(url("/x"));
  // A line break in a field value would start a new header line on the wire, so the request has to
  // fail with one error instead of being sent.
  smuggler.headers = {{"X-Note", "a\r\nX-Evil: 1"}};
  EXPECT_EQ(send(smuggler).errors.size(), 1u);
  // Stopping first makes the count final. Zero connections shows that the bad URLs and the bad
  // header were refused before the network was touched.
  server_->stop();
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(OutboundServer, UntrustedCertificateFailsOnceAndSendsNothing) {
  ASSERT_TRUE(serve([](const RecordedRequest&) { return ok(); }, /*trustedCertificate=*/false));
  const std::string target = url("/x");
  OutboundResult res = send(get(target));
  EXPECT_FALSE(res.response.has_value());
  // One entry, not the two of a failed connect: the TCP connection was made and it is the
  // handshake that failed.
  ASSERT_EQ(res.errors.size(), 1u) << bracketList(res.errors);
  EXPECT_TRUE(res.errors[0].starts_with("Get \"" + target + "\": ")) << res.errors[0];
  // Stopped before counting, so that the server thread cannot change the numbers while they are
  // read.
  server_->stop();
  EXPECT_EQ(server_->connections(), 1) << "the failure is the handshake, not the connection";
  EXPECT_TRUE(server_->requests().empty());
}

struct CutCase {
  const char* name;
  Delivery delivery;
  // For the stalled body this is what ends the read; for the dropped connection it is just an
  // upper bound.
  std::chrono::milliseconds deadline;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class BodyCut : public OutboundServer, public ::testing::WithParamInterface<CutCase> {};

// Once the head has arrived, a body that breaks off is not an error: the caller gets status 200
// and the bytes read so far. A caller that needs the complete body therefore cannot rely on ok()
// alone.
TEST_P(BodyCut, PartReadIsTheBodyWithoutError) {
  const auto& c = GetParam();
  const std::string full(10'000, 'x');
  ASSERT_TRUE(serve([&](const RecordedRequest&) {
    CannedResponse r = ok(full);
    r.delivery = c.delivery;
    r.cutAt = 4'000;
    return r;
  }));
  OutboundRequest req = get(url("/cut"));
  req.deadline = c.deadline;
  auto started = std::chrono::steady_clock::now();
  OutboundResult res = send(req);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(res.ok()) << bracketList(res.errors);
  EXPECT_EQ(res.response->status, 200);
  // 4,000 of the 10,000 bytes are delivered before the cut, and none of them may be lost.
  EXPECT_EQ(res.response->body, full.substr(0, 4'000));
  // The margin allows for slow machines while still catching a client that waits on a stalled
  // server past its deadline.
  EXPECT_LT(took, c.deadline + 3s);
}

INSTANTIATE_TEST_SUITE_P(Table, BodyCut,
                         ::testing::Values(CutCase{"ConnectionDropped", Delivery::CloseMidBody, 5000ms},
                                           CutCase{"DeadlineMidBody", Delivery::StallMidBody, 1000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// Before the head there is no partial answer to return, so the same deadline that only shortens a
// body in the BodyCut test is an error here.
TEST_F(OutboundServer, DeadlineBeforeTheHeadGivesOneEntry) {
  ASSERT_TRUE(serve([](const RecordedRequest&) {
    CannedResponse r;
    r.delivery = Delivery::NoAnswer;
    return r;
  }));
  // One server that never answers the request, one that never even answers the TLS hello.
  pricing::testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  for (const std::string& target : {url("/slow"), "https://localhost:" + std::to_string(silent.port()) + "/slow"}) {
    OutboundRequest req = get(target);
    req.deadline = 1s;
    // curl's connect phase includes the TLS handshake; keep its timer out of the way of the deadline.
    req.connectTimeout = 10s;
    auto started = std::chrono::steady_clock::now();
    OutboundResult res = send(req);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(res.response.has_value());
    ASSERT_EQ(res.errors.size(), 1u) << bracketList(res.errors);
    EXPECT_TRUE(res.errors[0].starts_with("Get \"" + target + "\": deadline")) << res.errors[0];
    // The lower bound shows that the deadline ended the call and not some earlier failure; the
    // upper one shows it did not run on to the 10 s connect timeout.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 4s);
  }
  // Only the first target reaches this server, and a single request means that the timed-out call
  // was not repeated.
  EXPECT_EQ(server_->requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Body limit

// `data` repeated `times` times as one gzip member, deflated for real (a stored member, as the test
// server's own gzip makes, is longer than what it holds): 256 MiB of zeros come to about 260 KB.
// Empty when zlib fails.
std::string gzipDeflated(std::string_view data, size_t times = 1) {
  // Frees the zlib state on each way out of the function. The flag stays false until deflateInit2
  // succeeds, so deflateEnd never runs on a stream that was not set up.
  struct Deflater {
    z_stream z{};
    bool open = false;
    ~Deflater() {
      if (open) deflateEnd(&z);
    }
  } d;
  // 15 selects the largest window, and adding 16 asks zlib for a gzip header and trailer in place
  // of its own format. Z_RLE only looks for runs of the same byte, which is quick and suits bodies
  // of zeros.
  if (deflateInit2(&d.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_RLE) != Z_OK) return {};
  d.open = true;
  std::string out;
  char buf[64 * 1024];
  for (size_t i = 0; i < times; ++i) {
    // Only the last round finishes the stream, so the repeats form a single gzip member: three
    // rounds use Z_NO_FLUSH twice and then Z_FINISH. With times at 0 the loop does not run and the
    // result is empty.
    const int flush = i + 1 == times ? Z_FINISH : Z_NO_FLUSH;
    // The cast is needed because next_in may be declared non-const; deflate only reads the input.
    d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // The size is narrowed to uInt, so a single piece must fit in that type; larger bodies are
    // made by repeating it.
    d.z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    do {
      d.z.next_out = reinterpret_cast<Bytef*>(buf);
      d.z.avail_out = sizeof buf;
      rc = deflate(&d.z, flush);
      // Only Z_STREAM_ERROR is fatal here. Z_BUF_ERROR can occur harmlessly when the previous call
      // filled the buffer exactly and nothing is left to write.
      if (rc == Z_STREAM_ERROR) return {};
      // A completely filled buffer may mean that more output is waiting, so the loop calls again;
      // room left over means this piece has been consumed.
      out.append(buf, sizeof buf - d.z.avail_out);
    } while (d.z.avail_out == 0);
    // Without Z_STREAM_END the gzip trailer is missing and the member would be cut short.
    if (flush == Z_FINISH && rc != Z_STREAM_END) return {};
  }
  return out;
}

enum class Wire {
  Plain,
  GzipStored,    // longer on the wire than inflated
  GzipDeflated,  // far shorter on the wire than inflated
};

// An answer whose body is `content` as it comes out of the client, sent as `wire` says.
CannedResponse answerOf(const std::string& content, Wire wire) {
  CannedResponse r = ok(content);
  // Here the server does the compressing, while the deflated variant arrives already compressed
  // and must leave this flag off, or it would be wrapped twice.
  if (wire == Wire::GzipStored) r.gzip = true;
  if (wire == Wire::GzipDeflated) {
    r.body = gzipDeflated(content);
    r.headers.emplace_back("Content-Encoding", "gzip");
  }
  return r;
}

// Names the limit and not the real size, which the client cannot know because it stops reading.
std::string tooLarge(const std::string& url, size_t limit) {
  return "Get \"" + url + "\": response body too large: more than " + std::to_string(limit) + " bytes";
}

// Highest resident set of the process so far, in KiB.
long peakResidentKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports this in KiB, other systems may use another unit. The value never falls, so only
  // the difference between two readings says anything.
  return usage.ru_maxrss;
}

// The boundary rows are built around this number: 4,095 and 4,096 bytes fit, 4,097 do not.
constexpr size_t kSmallLimit = 4096;

struct LimitCase {
  const char* name;
  // The body once inflated. Shared: gtest copies each case many times while it registers the tests,
  // in every process that runs one of them, and some bodies are a megabyte.
  std::shared_ptr<const std::string> content;
  Wire wire;
  OverLimit overLimit;
  std::optional<size_t> wantKept;  // bytes of content that make the body; nullopt: the exchange fails
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class BodyLimit : public OutboundServer, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(BodyLimit, CountsInflatedBytes) {
  const auto& c = GetParam();
  // Built once, outside the handler, which then returns a copy for each request.
  const CannedResponse answer = answerOf(*c.content, c.wire);
  // Compression that failed gives an empty body, which would pass under the limit for the wrong
  // reason.
  ASSERT_FALSE(answer.body.empty());
  ASSERT_TRUE(serve([&](const RecordedRequest&) { return answer; }));
  OutboundRequest req = get(url("/limited"));
  req.bodyLimit = kSmallLimit;
  req.overLimit = c.overLimit;
  OutboundResult res = send(req);
  if (!c.wantKept) {
    EXPECT_FALSE(res.response.has_value());
    EXPECT_EQ(res.errors, std::vector<std::string>{tooLarge(url("/limited"), kSmallLimit)});
    return;
  }
  ASSERT_TRUE(res.ok()) << bracketList(res.errors);
  EXPECT_EQ(res.response->status, 200);
  // The size is checked first, so the comparison below deals only with content. That one uses
  // EXPECT_TRUE so that a mismatch does not print both bodies.
  ASSERT_EQ(res.response->body.size(), *c.wantKept);
  EXPECT_TRUE(res.response->body == c.content->substr(0, *c.wantKept)) << "not the first bytes of the answer";
}

// The content depends on the position, so bytes kept from the wrong offset show up. The last
// number may be cut: numbered(5) builds 0,1,2, with its final comma and trims it to 0,1,2.
std::shared_ptr<const std::string> numbered(size_t n) {
  std::string out;
  for (size_t i = 0; out.size() < n; ++i) out += std::to_string(i) + ",";
  out.resize(n);
  return std::make_shared<const std::string>(std::move(out));
}

// The limit is inclusive and applies to the inflated size. 4,096 bytes sent as a stored gzip are
// longer than the limit on the wire and still pass, while 4,097 zeros shrink to far fewer bytes
// and still fail. With StopReading, a megabyte comes back as its first 4,096 bytes without an
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyLimit,
    ::testing::Values(
        LimitCase{"PlainJustUnder", numbered(kSmallLimit - 1), Wire::Plain, OverLimit::Fail, kSmallLimit - 1},
        LimitCase{"PlainAtTheLimit", numbered(kSmallLimit), Wire::Plain, OverLimit::Fail, kSmallLimit},
        LimitCase{"PlainJustOver", numbered(kSmallLimit + 1), Wire::Plain, OverLimit::Fail, std::nullopt},
        LimitCase{"PlainFarOver", numbered(1 << 20), Wire::Plain, OverLimit::Fail, std::nullopt},
        LimitCase{"LongerOnTheWireButFits", numbered(kSmallLimit), Wire::GzipStored, OverLimit::Fail, kSmallLimit},
        LimitCase{"ShortOnTheWireButInflatesOver", std::make_shared<const std::string>(kSmallLimit + 1, '\0'), Wire::GzipDeflated,
                  OverLimit::Fail, std::nullopt},
        LimitCase{"StopReadingKeepsAnAnswerUnder", numbered(kSmallLimit - 1), Wire::Plain, OverLimit::StopReading,
                  kSmallLimit - 1},
        LimitCase{"StopReadingCutsAPlainAnswer", numbered(1 << 20), Wire::Plain, OverLimit::StopReading,
                  kSmallLimit},
        LimitCase{"StopReadingCutsAnInflatedAnswer", numbered(1 << 20), Wire::GzipDeflated, OverLimit::StopReading,
                  kSmallLimit}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OutboundServer, GzipBombStopsAtTheDefaultLimitWithoutBeingInflatedWhole) {
  constexpr size_t kInflated = 256u << 20;
  // No bodyLimit is set on these requests, so this has to equal the client's own default of 16
  // MiB.
  constexpr size_t kDefaultLimit = 16u << 20;
  // One MiB of zeros repeated 256 times, so the 256 MiB are never held in memory here, which would
  // spoil the measurement.
  const std::string bomb = gzipDeflated(std::string(1 << 20, '\0'), kInflated >> 20);
  ASSERT_FALSE(bomb.empty());
  // The compressed form stays well under the 16 MiB limit, so a client that counted bytes on the
  // wire would let it through.
  ASSERT_LT(bomb.size(), 2u << 20);
  ASSERT_TRUE(serve([&](const RecordedRequest&) {
    CannedResponse r = ok(bomb);
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  }));
  // Read after the bomb is built, so that the memory used for compressing it is already part of
  // the baseline.
  const long peakBefore = peakResidentKib();

  OutboundResult failed = send(get(url("/bomb")));
  EXPECT_FALSE(failed.response.has_value());
  EXPECT_EQ(failed.errors, std::vector<std::string>{tooLarge(url("/bomb"), kDefaultLimit)});

  OutboundRequest dropped = get(url("/bomb"));
  // The same answer again, now cut at the limit: both ways of handling it must stop inflating
  // early, and the memory check at the end covers the two calls together.
  dropped.overLimit = OverLimit::StopReading;
  OutboundResult cut = send(dropped);
  ASSERT_TRUE(cut.ok()) << bracketList(cut.errors);
  EXPECT_EQ(cut.response->body.size(), kDefaultLimit);
  EXPECT_EQ(cut.response->body.find_first_not_of('\0'), std::string::npos);

  // Inflating the whole bomb would take the peak up by 256 MiB; the limit and the buffers around it
  // (more under a sanitizer, which keeps freed blocks a while) stay well below half of that.
  EXPECT_LT(peakResidentKib() - peakBefore, 128 * 1024) << "KiB above the peak before the bomb";
}

}  // namespace
}  // namespace pricing::net
