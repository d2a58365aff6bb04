#include "handler/lorvo_handler.hpp"

#include "common/text.hpp"
#include "handler/reply.hpp"
#include "net/form.hpp"
#include "net/json_reader.hpp"
#include "net/json_writer.hpp"
#include "net/outbound.hpp"

namespace pricing::handler {

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(15);

std::optional<std::string> firstHeader(const net::Headers& headers, std::string_view name) {
  return headers.get(name);
}

}  // namespace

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
      if (f.boolean("status", status) && f.int64("errCode", errCode) && f.string("errInfo", errInfo)) {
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
  size_t end = std::min(rest.find(';'), rest.find(kName));
  return std::string(rest.substr(0, end));
}

Result<UserInfo> decodeUserInfo(std::string_view body) {
  auto parsed = net::parseJson(body);
  if (!parsed) return fail("解析JSON失败", parsed.error());
  UserInfo info;
  bool status = false;
  const net::JsonValue& root = *parsed;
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
  if (!status) return pricing::fail("获取用户失败！");
  return info;
}

Result<std::string> outLorvoLogin(const config::MarketplaceEndpoints& hosts, const std::string& username,
                                  const std::string& password) {
  net::FormValues form{{"loginName", {username}}, {"loginPass", {password}}, {"returnUrl", {"http://" + hosts.userHost + "/"}}};
  net::OutboundRequest req;
  req.method = "POST";
  req.url = "https://" + hosts.loginHost + "/Pc/Login/account";
  req.formBody = net::encodeQuery(form);
  req.headers = {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"},
                 {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"}};
  req.connectTimeout = kTimeLimit;
  req.deadline = kTimeLimit;
  auto result = net::sendOutbound(req);
  if (!result.ok()) return pricing::fail("登录请求失败: " + bracketList(result.errors));
  const auto& answer = *result.response;
  if (answer.status != 200) return pricing::fail("登录失败(HTTP状态码: " + std::to_string(answer.status) + ")");
  auto cookie = firstHeader(answer.headers, "Set-Cookie");
  return interpretLoginAnswer(hosts, cookie.value_or(""), cookie.has_value(), answer.body);
}

Result<UserInfo> outLorvoGetUserInfo(const config::MarketplaceEndpoints& hosts, const std::string& token) {
  net::OutboundRequest req;
  req.method = "GET";
  req.url = "https://" + hosts.userHost + "/User/Index/getUserInfo/";
  req.headers = {{"Cookie", "PHPSESSID=" + token},
                 {"User-Agent",
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/91.0.4472.124 Safari/537.36"},
                 {"Accept", "application/json, text/plain, */*"},
                 {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}};
  req.connectTimeout = kTimeLimit;
  req.deadline = kTimeLimit;
  auto result = net::sendOutbound(req);
  if (!result.ok()) return pricing::fail("查询用户信息请求失败: " + bracketList(result.errors));
  const auto& answer = *result.response;
  if (answer.status != 200) return pricing::fail("HTTP错误: " + answer.statusText);
  return decodeUserInfo(answer.body);
}

void LorvoHandler::LorvoLogin(const net::Request& req, net::Response& res) const {
  auto form = net::RequestForm::parse(req);
  std::string username = form.bodyValue("username");
  std::string password = form.bodyValue("password");
  if (username.empty() || password.empty()) {
    writeFixedError(res, "", "username和password不能为空");
    return;
  }
  auto token = outLorvoLogin(hosts_, username, password);
  if (!token) {
    writeFixedError(res, "", token.error().message());
    return;
  }
  auto info = outLorvoGetUserInfo(hosts_, *token);
  if (!info) {
    writeFixedError(res, "", info.error().message());
    return;
  }
  info->Token = *token;
  net::JsonWriter w;
  w.beginObject()
      .key("userId").integer(info->UserID)
      .key("nickname").string(info->Nickname)
      .key("mobile").string(info->Mobile)
      .key("token").string(info->Token)
      .endObject();
  JsonReply(200).data(w.text()).message("success").writeTo(res);
}

}  // namespace pricing::handler
