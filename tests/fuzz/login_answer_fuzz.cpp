// The marketplace login answer (interpretLoginAnswer) and profile answer (decodeUserInfo).
//
// Input: byte 0 says whether a Set-Cookie header came and which SSO host is configured; then
// the first Set-Cookie value up to the first line feed, and the answer body after it. The body
// is also read as a profile answer.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "net/json_writer.hpp"
#include "service/marketplace_client.hpp"

namespace {

using pricing::service::UserInfo;

void checkLogin(uint8_t flags, std::string_view cookie, std::string_view body) {
  pricing::config::MarketplaceEndpoints hosts;
  if (flags & 2) hosts.ssoHost = "127.0.0.1:8443";
  const bool hasSetCookie = flags & 1;
  const std::string marker = "window.location.href='https://" + hosts.ssoHost + "/Pc/Session/rsync";

  const auto token = pricing::service::interpretLoginAnswer(hosts, std::string(cookie), hasSetCookie, std::string(body));
  if (!token) {
    const std::string& m = token.error().message();
    FUZZ_CHECK(m == "账号或密码错误！" || m == "登录失败，未知错误！" || m == "登录成功但未获取到Cookie" ||
               m == "登录失败: 未找到PHPSESSID" || m.starts_with("登录失败: "));
    return;
  }
  // Success needs the success marker and the session cookie; the token is the cookie's value.
  FUZZ_CHECK(body.find(marker) != std::string_view::npos);
  FUZZ_CHECK(hasSetCookie && !cookie.empty());
  FUZZ_CHECK(token->find(';') == std::string::npos);
  FUZZ_CHECK(token->find("PHPSESSID=") == std::string::npos);
  FUZZ_CHECK(cookie.find("PHPSESSID=" + *token) != std::string_view::npos);
}

void checkProfile(std::string_view body) {
  const auto info = pricing::service::decodeUserInfo(body);
  if (!info) {
    const std::string& m = info.error().message();
    FUZZ_CHECK(m == "获取用户失败！" || m.starts_with("解析JSON失败: "));
    return;
  }
  FUZZ_CHECK(info->Token.empty());
  // The profile written back as the marketplace would send it decodes to the same profile.
  pricing::net::JsonWriter w;
  w.beginObject()
      .key("status").boolean(true)
      .key("data").beginObject()
      .key("userId").integer(info->UserID)
      .key("nickname").string(info->Nickname)
      .key("mobile").string(info->Mobile)
      .endObject()
      .endObject();
  const auto again = pricing::service::decodeUserInfo(w.text());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->UserID == info->UserID);
  FUZZ_CHECK(again->Nickname == info->Nickname);
  FUZZ_CHECK(again->Mobile == info->Mobile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pricing::fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  const std::string_view cookie = in.line();
  const std::string_view body = in.rest();
  checkLogin(flags, cookie, body);
  checkProfile(body);
  return 0;
}
