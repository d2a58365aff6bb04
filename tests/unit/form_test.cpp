/*
 * Pins the form codec and the request form reader with tables of inputs and exact results. The
 * first tests call the escaping and query functions alone; the RequestForm tests build a Request
 * with makeRequest, parse it once and then ask the result. There value looks in both the query and
 * the body, while body, bodyValue and bodyHas see the body only. Which source wins in value
 * depends on the encoding: a urlencoded body goes before the query, a multipart body after it.
 * Tests share nothing but constants, so they can run in any order.
 */
#include "net/form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pricing::net {
namespace {

using namespace std::string_literals;

// One malformed escape refuses the whole input: "ok%4" gives nullopt, not "ok". Decoding is a
// single pass, so "%25zz" becomes "%zz" and the percent sign it produced is not read as a new
// escape.
TEST(FormEscaping, UnescapeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The "\0"s suffix matters: a plain "\0" converted to std::string would stop at the null and
  // expect an empty string instead of one zero byte.
  const Case cases[] = {
      {"a+b", "a b"},
      {"%2B", "+"},
      {"%2b%4a%4A", "+JJ"},
      {"%C3%A9t%c3%a9", "\xC3\xA9t\xC3\xA9"},
      {"\xC3\xA9\x01\t", "\xC3\xA9\x01\t"},  // raw high and control bytes pass through
      {"%00", "\0"s},
      {"%25zz", "%zz"},
      {"", ""},
      {"%zz", std::nullopt},
      {"%4", std::nullopt},
      {"100%", std::nullopt},
      {"%", std::nullopt},
      {"%%41", std::nullopt},
      {"%g1", std::nullopt},
      {"ok%4", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formUnescape(c.in), c.out);
  }
  // The byte after a view's end is not part of it, even when it would complete the escape.
  EXPECT_EQ(formUnescape(std::string_view("%41").substr(0, 2)), std::nullopt);
}

// Letters, digits and - _ . ~ stay as they are; other bytes become a percent sign and two
// upper-case hex digits, except the space, which becomes +. A literal + must therefore be written
// %2B, or it would come back as a space.
TEST(FormEscaping, EscapeTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"+", "%2B"},
      {"*'!()", "%2A%27%21%28%29"},
      {"/?&=%#;", "%2F%3F%26%3D%25%23%3B"},
      {"\xC3\xA9", "%C3%A9"},
      {"\n\x7F\xFF", "%0A%7F%FF"},
      {"\0"s, "%00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formEscape(c.in), c.out);
  }
}

TEST(FormEscaping, EveryByteSurvivesARoundTrip) {
  // Built byte by byte, so the leading null is kept. Where char is signed, bytes from 128 up are
  // negative, and an escaper that indexed or shifted them unconverted would fail here.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(formUnescape(formEscape(all)), all);
}

// The text is cut at & before anything is unescaped, so %26 can stand inside a value. A piece that
// holds a raw semicolon or a bad escape is dropped whole while the others are kept: "a=1;b=2&c=3"
// leaves only c.
TEST(ParseQuery, Table) {
  struct Case {
    std::string text;
    FormValues values;
    // False once a piece has been dropped. Empty pieces, as in "a=1&&b=2&", are skipped without
    // clearing it.
    bool clean;
  };
  const Case cases[] = {
      {"", {}, true},
      {"a=1&&b=2&", {{"a", {"1"}}, {"b", {"2"}}}, true},
      {"&", {}, true},
      {"a=1;b=2&c=3", {{"c", {"3"}}}, false},
      {"c=3&;", {{"c", {"3"}}}, false},
      {"a=%zz&b=2", {{"b", {"2"}}}, false},
      {"%zz=1&b=2", {{"b", {"2"}}}, false},
      {"k=1&j=x&k=2&k=1", {{"j", {"x"}}, {"k", {"1", "2", "1"}}}, true},
      {"a=b=c", {{"a", {"b=c"}}}, true},
      {"flag&x=", {{"flag", {""}}, {"x", {""}}}, true},
      {"a+b=c%20d%26e", {{"a b", {"c d&e"}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedQuery q = parseQuery(c.text);
    EXPECT_EQ(q.values, c.values);
    EXPECT_EQ(q.clean, c.clean);
  }
}

// Byte order is unsigned: A is 0x41, a is 0x61, z is 0x7A and the accented key starts with 0xC3,
// so it comes last. Compared as signed chars it would come first.
TEST(EncodeQuery, KeysInByteOrderValuesInTheirOrder) {
  const FormValues values = {
      {"\xC3\xA9", {"1"}},
      {"z", {"2"}},
      {"A", {"3"}},
      {"a", {"x y", "&", ""}},
  };
  EXPECT_EQ(encodeQuery(values), "A=3&a=x+y&a=%26&a=&z=2&%C3%A9=1");
  // The empty third value of a is written as "a=", which is what lets the map come back whole.
  EXPECT_EQ(parseQuery(encodeQuery(values)).values, values);
  EXPECT_EQ(encodeQuery({}), "");
}

// A nullopt contentType leaves the header out, while an empty string sets it with an empty value;
// the media type table tests both.
Request makeRequest(std::string method, std::optional<std::string> contentType, std::string body,
                    std::string rawQuery = "") {
  Request req;
  req.method = std::move(method);
  req.rawQuery = std::move(rawQuery);
  if (contentType) req.headers.set("Content-Type", *contentType);
  req.body = std::move(body);
  return req;
}

constexpr const char* kUrlEncoded = "application/x-www-form-urlencoded";

// The method is compared with case, so "post" and "Post" leave the body unread. The query is read
// whatever the method.
TEST(RequestForm, UrlEncodedBodyOnlyForPostPutPatch) {
  struct Case {
    const char* method;
    bool read;
  };
  const Case cases[] = {
      {"POST", true},    {"PUT", true},   {"PATCH", true}, {"GET", false},
      {"DELETE", false}, {"post", false}, {"Post", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    RequestForm form = RequestForm::parse(makeRequest(c.method, kUrlEncoded, "a=1", "q=2"));
    // bodyHas is needed beside value, which gives "" both for a missing key and for an empty
    // field.
    EXPECT_EQ(form.bodyHas("a"), c.read);
    EXPECT_EQ(form.value("a"), c.read ? "1" : "");
    EXPECT_EQ(form.value("q"), "2");
    EXPECT_FALSE(form.multipart());
  }
}

// The type must match as a whole once parameters and surrounding spaces are cut off. A longer type
// that starts with the name, or another type that mentions it in a parameter, does not count.
TEST(RequestForm, MediaTypeComparedWithoutCaseOrParameters) {
  struct Case {
    std::optional<std::string> contentType;
    bool read;
  };
  const Case cases[] = {
      {"Application/X-WWW-Form-Urlencoded; charset=utf-8", true},
      {" application/x-www-form-urlencoded ;charset=\"a;b\"", true},
      {"application/x-www-form-urlencoded;", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded-extra", false},
      {"application/json; x=application/x-www-form-urlencoded", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType.value_or("<absent>"));
    RequestForm form = RequestForm::parse(makeRequest("POST", c.contentType, "a=1"));
    EXPECT_EQ(form.bodyValue("a"), c.read ? "1" : "");
    EXPECT_EQ(form.body().empty(), !c.read);
  }
}

// The body goes through the same lenient reading as a query: bad=%zz is lost, the other pairs
// stay. With several values for a key, value gives the first, here "body" and not "body2".
TEST(RequestForm, UrlEncodedBodyWinsOverQuery) {
  RequestForm form =
      RequestForm::parse(makeRequest("POST", kUrlEncoded, "a=body&a=body2&bad=%zz&empty=", "a=query&only=query"));
  EXPECT_EQ(form.value("a"), "body");
  EXPECT_EQ(form.value("only"), "query");
  EXPECT_EQ(form.value("missing"), "");
  EXPECT_EQ(form.bodyValue("only"), "");
  EXPECT_EQ(form.body(), (FormValues{{"a", {"body", "body2"}}, {"empty", {""}}}));
  EXPECT_TRUE(form.bodyHas("empty"));
  EXPECT_FALSE(form.bodyHas("only"));
  EXPECT_FALSE(form.bodyHas("bad"));
}

// Preamble, a field over two lines, a repeated name, file parts (one with an empty filename), a
// part without a name, a look-alike of the delimiter inside a value, padding after a delimiter,
// and an epilogue.
const std::string kMultipartBody =
    "preamble, ignored\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Dune\r\n"
    "--XyZ \t\r\n"
    "content-disposition: FORM-DATA; NAME=notes\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\n--XyZa\r\nline two\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Second\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"cover.jpg\"\r\n"
    "Content-Type: image/jpeg\r\n"
    "\r\n"
    "\xFF\xD8\xFF\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"blank\"; filename=\"\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data\r\n"
    "\r\n"
    "nameless\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue\r\n";

// Unlike a urlencoded body, a multipart one is read for GET, DELETE and lower-case post too.
TEST(RequestForm, MultipartKeepsTextFieldsAndSkipsFilesForAnyMethod) {
  for (const char* method : {"POST", "GET", "DELETE", "post"}) {
    SCOPED_TRACE(method);
    RequestForm form = RequestForm::parse(makeRequest(method, "multipart/form-data; boundary=XyZ", kMultipartBody));
    EXPECT_TRUE(form.multipart());
    // The line break before a delimiter belongs to the delimiter, so the title is "Dune" without
    // it. "--XyZa" stays in the notes value because more than padding follows the boundary. The
    // blank part is skipped although its filename is empty: having the parameter is what makes it
    // a file.
    EXPECT_EQ(
        form.body(),
        (FormValues{{"empty", {""}}, {"notes", {"line one\r\n--XyZa\r\nline two"}}, {"title", {"Dune", "Second"}}}));
    EXPECT_EQ(form.bodyValue("title"), "Dune");
    EXPECT_TRUE(form.bodyHas("empty"));
    EXPECT_FALSE(form.bodyHas("upload"));
    EXPECT_FALSE(form.bodyHas("blank"));
  }
}

// The boundary column holds the value after unquoting. The header's "a\"b" stands for a"b, and the
// body must be delimited with that form, not with the backslash in it.
TEST(RequestForm, MultipartBoundaryMayBeQuoted) {
  struct Case {
    std::string contentType;
    std::string boundary;
  };
  const Case cases[] = {
      {"Multipart/Form-Data; charset=utf-8; boundary=\"abc def\"", "abc def"},
      {"multipart/form-data; BOUNDARY=\"a\\\"b\"", "a\"b"},
      {"multipart/form-data;boundary = plain ;", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentType);
    // Nothing follows the final "--", so a closing delimiter at the very end of the body, without
    // a line break, must be accepted.
    std::string body =
        "--" + c.boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--" + c.boundary + "--";
    RequestForm form = RequestForm::parse(makeRequest("POST", c.contentType, body));
    EXPECT_EQ(form.body(), (FormValues{{"a", {"v"}}}));
  }
}

// The reverse of the urlencoded order: the query's a hides the body's in value, c falls through to
// the body, and bodyValue still reaches the hidden one.
TEST(RequestForm, MultipartQueryWinsOverBody) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nbody\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nbody c\r\n--b--\r\n";
  RequestForm form = RequestForm::parse(makeRequest("POST", "multipart/form-data; boundary=b", body, "a=query"));
  EXPECT_EQ(form.value("a"), "query");
  EXPECT_EQ(form.value("c"), "body c");
  EXPECT_EQ(form.bodyValue("a"), "body");
}

// A body that fails anywhere gives no fields, not the parts read before the fault; the query
// still counts.
TEST(RequestForm, BrokenMultipartGivesNoBodyFields) {
  // A complete, readable part. Rows that start with it show that a was thrown away because of a
  // later or outer fault, not that it could not be read.
  const std::string goodPart = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
  };
  // In the last four rows the body is well formed for boundary b, so the fault lies in the
  // Content-Type alone.
  const Case cases[] = {
      {"no closing delimiter", "multipart/form-data; boundary=b",
       goodPart + "--b\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n2\r\n"},
      {"closing delimiter with trailing junk", "multipart/form-data; boundary=b", goodPart + "--b--junk"},
      {"no delimiter at all", "multipart/form-data; boundary=b", "a=1"},
      {"header line without colon", "multipart/form-data; boundary=b", goodPart + "--b\r\nno colon\r\n\r\nx\r\n--b--"},
      {"headers never end", "multipart/form-data; boundary=b",
       goodPart + "--b\r\nContent-Disposition: form-data; name=\"c\"\r\n--b--"},
      {"missing boundary", "multipart/form-data", goodPart + "--b--"},
      {"empty boundary", "multipart/form-data; boundary=\"\"", goodPart + "--b--"},
      {"unterminated parameter", "multipart/form-data; boundary=\"b", goodPart + "--b--"},
      {"duplicate boundary", "multipart/form-data; boundary=b; boundary=c", goodPart + "--b--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestForm form = RequestForm::parse(makeRequest("POST", c.contentType, c.body, "q=1"));
    // multipart goes by the media type, so it stays true even when the boundary is unusable or the
    // body fails.
    EXPECT_TRUE(form.multipart());
    EXPECT_TRUE(form.body().empty());
    EXPECT_EQ(form.value("q"), "1");
  }
}

// The limit is inclusive and counts value bytes only: 33554432 + 10485760 = 44040192 is still
// read, although the names and part headers come on top of that.
TEST(RequestForm, MultipartValueAllowanceIs42MiB) {
  constexpr size_t kAllowance = (size_t{32} << 20) + (size_t{10} << 20);
  // Each part ends with the line break that the next delimiter needs, so parts can be joined in
  // any order and closed with "--b--".
  auto field = [](const char* name, size_t size) {
    return "--b\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(size, 'v') + "\r\n";
  };
  auto file = [](size_t size) {
    return "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n" + std::string(size, 'f') +
           "\r\n";
  };
  struct Case {
    const char* what;
    std::string body;
    bool read;
  };
  // In the second row a would fit by itself, yet it is lost too, because going over the limit
  // empties the whole body. In the third, the file alone fills the allowance, so counting it would
  // leave no room for a's single byte.
  const Case cases[] = {
      {"exactly the allowance over two values", field("a", 32 << 20) + field("b", 10 << 20) + "--b--", true},
      {"one byte over", field("a", 32 << 20) + field("b", (10 << 20) + 1) + "--b--", false},
      {"file parts don't count", file(kAllowance) + field("a", 1) + "--b--", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestForm form = RequestForm::parse(makeRequest("POST", "multipart/form-data; boundary=b", c.body));
    EXPECT_EQ(form.bodyHas("a"), c.read);
  }
}

}  // namespace
}  // namespace pricing::net
