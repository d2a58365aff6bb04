// Decoding of the marketplace's login and profile answers.
#include <algorithm>

#include "net/json_reader.hpp"
#include "service/marketplace_client.hpp"

namespace pricing::service {

// Turns the bodies of the login and profile answers into a session token or a UserInfo, without
// sending anything itself. A login counts as successful only when the page holds the script
// redirect to the SSO host; the token is then cut out of the cookie. Otherwise the body is read as
// JSON just to choose the failure's text. The profile decoder instead reports each decoding error
// with its cause.
Result<std::string> interpretLoginAnswer(const config::MarketplaceEndpoints& hosts, const std::string& firstSetCookie,
                                         bool hasSetCookie, const std::string& body) {
  std::string marker = "window.location.href='https://" + hosts.ssoHost + "/Pc/Session/rsync";
  if (body.find(marker) == std::string::npos) {
    auto parsed = net::parseJson(body);
    if (parsed && (parsed->kind == net::JsonValue::Kind::Object || parsed->kind == net::JsonValue::Kind::Null)) {
      net::JsonFields f(*parsed);
      bool status = false;
      int64_t errCode = 0;
      std::string errInfo;
      // The value of status is not used here; a field that fails to read leads to the general
      // failure text below.
      if (f.boolean("status", status) && f.int64("errCode", errCode) && f.string("errInfo", errInfo)) {
        // Tested before errInfo, so these two codes give the fixed text even when the answer
        // brings its own.
        if (errCode == 1001 || errCode == 1005) return pricing::fail("账号或密码错误！");
        if (!errInfo.empty()) return pricing::fail("登录失败: " + errInfo);
      }
    }
    return pricing::fail("登录失败，未知错误！");
  }
  if (!hasSetCookie || firstSetCookie.empty()) return pricing::fail("登录成功但未获取到Cookie");
  static constexpr std::string_view kName = "PHPSESSID=";
  auto at = firstSetCookie.find(kName);
  if (at == std::string::npos) return pricing::fail("登录失败: 未找到PHPSESSID");
  std::string_view rest = std::string_view(firstSetCookie).substr(at + kName.size());
  // npos is the largest size_t, so min picks whichever end was found, and with neither the whole
  // rest is taken. "PHPSESSID=abc; path=/" leaves "abc; path=/", end 3, token "abc".
  size_t end = std::min(rest.find(';'), rest.find(kName));
  return std::string(rest.substr(0, end));
}

Result<UserInfo> decodeUserInfo(std::string_view body) {
  auto parsed = net::parseJson(body);
  if (!parsed) return fail("解析JSON失败", parsed.error());
  UserInfo info;
  bool status = false;
  const net::JsonValue& root = *parsed;
  // A null root skips the decoding; status stays false, so it ends as the failure at the bottom.
  if (root.kind != net::JsonValue::Kind::Null) {
    if (root.kind != net::JsonValue::Kind::Object)
      return fail("解析JSON失败", Error("json: cannot unmarshal " + std::string(net::jsonKindName(root)) +
                                        " into the user info answer"));
    net::JsonFields f(root);
    if (auto st = f.boolean("status", status); !st) return fail("解析JSON失败", st.error());
    const net::JsonValue* data = f.value("data");
    if (data) {
      if (data->kind != net::JsonValue::Kind::Object)
        return fail("解析JSON失败",
                    Error("json: cannot unmarshal " + std::string(net::jsonKindName(*data)) + " into field data"));
      net::JsonFields d(*data);
      if (auto st = d.int64("userId", info.UserID); !st) return fail("解析JSON失败", st.error());
      if (auto st = d.string("nickname", info.Nickname); !st) return fail("解析JSON失败", st.error());
      if (auto st = d.string("mobile", info.Mobile); !st) return fail("解析JSON失败", st.error());
    }
  }
  // Asked last: a field of the wrong type is reported as a decoding error even when status is
  // false.
  if (!status) return pricing::fail("获取用户失败！");
  return info;
}

}  // namespace pricing::service
