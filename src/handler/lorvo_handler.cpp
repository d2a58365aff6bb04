/*
 * Exchanges the user name and password of a form body for a marketplace token, uses that token to
 * fetch the profile, and answers with both. A step that fails ends the request, so the profile is
 * asked for only after a login that worked.
 */
#include "handler/lorvo_handler.hpp"

#include "handler/reply.hpp"
#include "net/form.hpp"
#include "net/json_writer.hpp"

namespace pricing::handler {

void LorvoHandler::LorvoLogin(const net::Request& req, net::Response& res) const {
  auto form = net::RequestForm::parse(req);
  std::string username = form.bodyValue("username");
  std::string password = form.bodyValue("password");
  if (username.empty() || password.empty()) {
    // The 500 is only the code in the body; the HTTP status stays 200.
    writeFixedError(res, "", "username和password不能为空");
    return;
  }
  auto token = marketplace_.login(username, password);
  if (!token) {
    writeFixedError(res, "", token.error().message());
    return;
  }
  auto info = marketplace_.profile(*token);
  if (!info) {
    writeFixedError(res, "", info.error().message());
    return;
  }
  // The token sent back is the one login gave, whatever the profile carried.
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
