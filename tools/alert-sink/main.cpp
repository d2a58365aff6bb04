// alert-sink: a plain-HTTP stand-in on loopback for the group robots that alerts go to. The path
// says which robot it plays: ".../cgi-bin/webhook/send" (wecom), ".../robot/send" (dingtalk),
// ".../open-apis/bot/v2/hook/<id>" (feishu), anything else a plain JSON receiver. It checks the
// body's shape and, with --secret, the signature (computed here with OpenSSL, apart from the
// service's own code), then answers as that robot does: code 0, or the robot's refusal. Every
// request is written down, one JSON line each: {"robot","target","body","text","answer"}.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "serve.hpp"
#include "support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// A body over 1 MiB makes the read fail, so such a request is neither recorded nor answered.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;

const char* kUsage = "usage: alert-sink --port N --out file [--port-file path] [--host 127.0.0.1] [--secret S]\n";

struct Settings {
  std::string out;
  std::string secret;  // empty: signatures are not asked for
};

// Returns the HMAC-SHA256 of the message in Base64. The 32-byte digest needs 4 * ((32 + 2) / 3) =
// 44 characters; the extra one holds the NUL that EVP_EncodeBlock appends, and the final resize to
// its returned length drops it.
std::string hmacBase64(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
  out.resize(static_cast<size_t>(written));
  return out;
}

// Expects the path without its query, because two of the robots are told by how the path ends. Any
// prefix before the known part is accepted.
std::string robotOf(std::string_view path) {
  if (path.ends_with("/cgi-bin/webhook/send")) return "wecom";
  if (path.ends_with("/robot/send")) return "dingtalk";
  // An id follows this part, so it is searched for anywhere in the path, not just at the end.
  if (path.find("/open-apis/bot/v2/hook/") != std::string_view::npos) return "feishu";
  return "json";
}

// Within an hour of our clock, as the robots require.
bool fresh(const std::string& text, std::int64_t perSecond) {
  char* end = nullptr;
  const long long t = std::strtoll(text.c_str(), &end, 10);
  // For empty text strtoll stops at the terminating NUL, which would look like a complete number,
  // hence the separate test. Trailing characters, as in "12x", are refused.
  if (text.empty() || *end != '\0') return false;
  // perSecond gives the timestamp's unit: 1000 compares milliseconds with a limit of 3,600,000,
  // and 1 divides our clock by 1000 and compares seconds with a limit of 3600.
  return std::llabs(t - sim::nowMillis() / (1000 / perSecond)) <= 3600 * perSecond;
}

// What to send back, plus the message text found in the body for the record; the text stays empty
// when the body's shape is wrong.
struct Verdict {
  unsigned status = 200;
  json answer;
  std::string text;
};

// Checks the shape first and the signature second, so a refused signature still yields the text
// for the record. The three robots report refusals inside the JSON under HTTP status 200; only the
// plain receiver answers 400.
Verdict judge(const std::string& robot, std::string_view target, const std::string& bodyText, const Settings& s) {
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  const json body = json::parse(bodyText, nullptr, false);
  // Must be tested before value() is called below, which throws on anything but an object.
  const bool object = !body.is_discarded() && body.is_object();
  if (robot == "wecom" || robot == "dingtalk") {
    const bool shaped = object && body.value("msgtype", "") == "text" && body.contains("text") &&
                        body["text"].is_object() && body["text"].contains("content") && body["text"]["content"].is_string();
    if (!shaped) return {200, {{"errcode", robot == "wecom" ? 40008 : 40035}, {"errmsg", "invalid message"}}, ""};
    const std::string text = body["text"]["content"];
    if (robot == "dingtalk" && !s.secret.empty()) {
      // This robot's timestamp and sign travel in the query, not in the body; a target without '?'
      // leaves no pairs, and the signature is then refused. The secret is the key, and the
      // timestamp, a newline and the secret form the message.
      const auto query = target.find('?') == std::string_view::npos ? std::string_view() : target.substr(target.find('?') + 1);
      const auto pairs = sim::parsePairs(query);
      const auto ts = sim::firstValue(pairs, "timestamp");
      const auto sign = sim::firstValue(pairs, "sign");
      // parsePairs has already decoded the values.
      if (!ts || !sign || !fresh(*ts, 1000) || *sign != hmacBase64(s.secret, *ts + "\n" + s.secret))
        return {200, {{"errcode", 310000}, {"errmsg", "sign not match"}}, text};
    }
    return {200, {{"errcode", 0}, {"errmsg", "ok"}}, text};
  }
  if (robot == "feishu") {
    const bool shaped = object && body.value("msg_type", "") == "text" && body.contains("content") &&
                        body["content"].is_object() && body["content"].contains("text") && body["content"]["text"].is_string();
    if (!shaped) return {200, {{"code", 9499}, {"msg", "Bad Request"}, {"data", json::object()}}, ""};
    const std::string text = body["content"]["text"];
    if (!s.secret.empty()) {
      // Here timestamp and sign are string fields of the body, and the timestamp counts seconds.
      // The timestamp, a newline and the secret form the HMAC key, while the message is empty: the
      // reverse of the dingtalk case.
      const bool signedOk = body.contains("timestamp") && body["timestamp"].is_string() && body.contains("sign") &&
                            body["sign"].is_string() && fresh(body["timestamp"], 1) &&
                            body["sign"].get<std::string>() ==
                                hmacBase64(body["timestamp"].get<std::string>() + "\n" + s.secret, "");
      if (!signedOk)
        return {200,
                {{"code", 19021},
                 {"msg", "sign match fail or timestamp is not within one hour from current time"},
                 {"data", json::object()}},
                text};
    }
    return {200, {{"code", 0}, {"msg", "success"}, {"data", json::object()}}, text};
  }
  if (!object || !body.contains("text") || !body["text"].is_string() || !body.contains("kind"))
    return {400, {{"error", "not an alert"}}, ""};
  return {200, {{"ok", true}}, body["text"]};
}

// One connection, alternating between reading a request and writing its answer. Each pending
// operation's handler holds a shared_ptr to the session, so the session lives until a handler
// returns without starting another operation.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Settings& settings) : socket_(std::move(socket)), settings_(settings) {}

  // A parser serves a single message, so each request gets a new one. buffer_ is kept across
  // requests because it may already hold the start of the next.
  void read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    // The peer closing between requests also arrives here as an error. No further operation is
    // started, which lets the session go.
    if (ec) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    sim::Request req = parser_->release();
    const std::string target(sim::sv(req.target()));
    // Without a '?' find returns npos and substr keeps the whole target. "/robot/send?sign=x"
    // becomes "/robot/send", which robotOf can match by its ending.
    const std::string path = target.substr(0, target.find('?'));
    const std::string robot = robotOf(path);
    Verdict v = judge(robot, target, req.body(), settings_);
    json line = {{"robot", robot}, {"target", target}, {"text", v.text}, {"answer", v.answer}};
    const json body = json::parse(req.body(), nullptr, false);
    // A body that does not parse is recorded as a JSON string of its raw text.
    line["body"] = body.is_discarded() ? json(req.body()) : body;
    try {
      sim::appendLine(settings_.out, sim::dumpJson(line));
    } catch (const std::exception& e) {
      // A failed record is reported but does not stop the answer.
      std::cerr << "alert-sink: " << e.what() << '\n';
    }
    // The response is a member because async_write uses it after this function has returned.
    res_ = sim::Response{static_cast<http::status>(v.status), req.version()};
    res_.set(http::field::server, "alert-sink");
    res_.set(http::field::content_type, "application/json; charset=utf-8");
    res_.body() = v.answer.dump();
    res_.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    res_.prepare_payload();
    http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code wec, std::size_t) {
      if (wec) return;
      // True when the response ends the connection, for instance because the client asked for no
      // keep-alive.
      if (self->res_.need_eof()) {
        beast::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  tcp::socket socket_;
  const Settings& settings_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  sim::Response res_;
};

}  // namespace

int main(int argc, char** argv) {
  return sim::toolMain("alert-sink", kUsage, argc, argv, [&] {
    sim::Flags flags(argc, argv, {"port", "port-file", "out", "host", "secret"}, {});
    for (const char* required : {"port", "out"}) {
      if (!flags.has(required)) throw std::invalid_argument(std::string("--") + required + " is required");
    }
    // Sessions hold a reference to this object, so it is filled in before serving starts and stays
    // in scope while serveUntilStopped runs.
    Settings settings;
    settings.out = *flags.get("out");
    settings.secret = flags.get("secret", "");
    auto port = static_cast<unsigned short>(flags.integer("port", 0, 0, 65535));
    auto host = asio::ip::make_address(flags.get("host", "127.0.0.1"));
    // The session must be owned by a shared_ptr before read() calls shared_from_this(). This
    // pointer is gone after the statement; the pending read's handler then keeps the session
    // alive.
    sim::serveUntilStopped(host, port, flags.get("port-file"), [&](tcp::socket socket) {
      std::make_shared<Session>(std::move(socket), settings)->read();
    });
    return 0;
  });
}
