// multipart/form-data request bodies through RequestForm::parse.
//
// Input: byte 0 picks the method, byte 1 how the Content-Type carries the boundary; then the
// boundary text up to the first line feed, and the body after it.

#include <array>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "net/form.hpp"

namespace {

using pricing::net::FormValues;
using pricing::net::Request;
using pricing::net::RequestForm;

constexpr std::array<std::string_view, 4> kMethods{"POST", "GET", "put", "DELETE"};

// The Content-Type for boundary text b, in one of the shapes senders use (and a few they
// shouldn't).
std::string contentType(uint8_t variant, std::string_view b) {
  const std::string s(b);
  switch (variant % 9) {
    case 0: return "multipart/form-data; boundary=" + s;
    case 1: return "multipart/form-data; boundary=\"" + s + "\"";
    case 2: return "Multipart/Form-Data;boundary=" + s + "; charset=utf-8";
    case 3: return "multipart/form-data; BOUNDARY=" + s + ";";
    case 4: return "multipart/form-data; boundary=" + s + "; boundary=" + s;
    case 5: return "multipart/form-data";
    case 6: return " multipart/form-data ;\tboundary = " + s;
    case 7: return "multipart/form-data; name=\"x\"; boundary=" + s;
    default: return "multipart/form-data;" + s;  // the parameter text as given
  }
}

// A quoted-string parameter value holding `text`.
std::string quotedParameter(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Writes the fields back as a multipart body with a boundary found in none of them, and reads
// it again: a form that parsed once must parse the same way when a well-behaved client sends it.
void checkReencodes(const FormValues& fields, std::string_view method) {
  std::string boundary = "fuzzBoundary7MA4YWxkTrZu0gW";
  auto occurs = [&fields](std::string_view b) {
    for (const auto& [name, values] : fields) {
      if (name.find(b) != std::string::npos) return true;
      for (const auto& v : values)
        if (v.find(b) != std::string::npos) return true;
    }
    return false;
  };
  for (int extra = 0; occurs(boundary); ++extra) boundary += static_cast<char>('a' + extra % 26);

  std::string body;
  for (const auto& [name, values] : fields) {
    // A name read from one header line holds no line break of its own.
    FUZZ_CHECK(name.find("\r\n") == std::string::npos);
    for (const auto& v : values) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quotedParameter(name) + "\r\n\r\n";
      body += v;
      body += "\r\n";
    }
  }
  body += "--" + boundary + "--\r\n";

  Request again;
  again.method = std::string(method);
  again.headers.add("Content-Type", "multipart/form-data; boundary=" + boundary);
  again.body = std::move(body);
  FUZZ_CHECK(RequestForm::parse(again).body() == fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pricing::fuzz::Input in(data, size);
  const std::string_view method = kMethods[in.byte() % kMethods.size()];
  const uint8_t variant = in.byte();
  const std::string_view boundary = in.line();

  Request req;
  req.method = std::string(method);
  req.rawQuery = "isbn=9787020002207";
  req.headers.add("Content-Type", contentType(variant, boundary));
  req.body = std::string(in.rest());

  const RequestForm form = RequestForm::parse(req);
  FUZZ_CHECK(form.multipart());
  // Multipart bodies are read whatever the method.
  Request otherMethod = req;
  otherMethod.method = method == "POST" ? "GET" : "POST";
  FUZZ_CHECK(RequestForm::parse(otherMethod).body() == form.body());

  for (const auto& [name, values] : form.body()) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(!values.empty());
    FUZZ_CHECK(form.bodyHas(name));
    FUZZ_CHECK(form.bodyValue(name) == values.front());
    // For a multipart body the query wins.
    FUZZ_CHECK(form.value(name) == (name == "isbn" ? "9787020002207" : values.front()));
  }
  // Without a boundary, or with two plain ones, there is no telling where parts end.
  bool plainBoundary = true;
  for (char c : boundary)
    plainBoundary = plainBoundary && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  if (variant % 9 == 5 || (variant % 9 == 4 && plainBoundary)) FUZZ_CHECK(form.body().empty());
  if (!form.body().empty()) checkReencodes(form.body(), method);
  return 0;
}
