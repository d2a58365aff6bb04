/*
 * Answers the token routes: each method reads its input from the JSON body or the form, makes its
 * repository call and writes the reply. The list reads share replyList, in a plain form and in a
 * try form that reports whether it answered at all. An id that does not parse gets a plain error,
 * while the other replies go through JsonReply.
 */
#include "handler/token_handler.hpp"

#include "handler/reply.hpp"
#include "net/form.hpp"
#include "net/json_reader.hpp"
#include "net/json_writer.hpp"
#include "net/logger.hpp"

namespace pricing::handler {

namespace {

// A null list is written as null, which a client can tell from the [] of an empty one. The keys
// are capitalised here, unlike the lower-case ones BatchAddTokens reads and returns.
std::string tokenListJson(const repository::TokenList& list) {
  if (!list) return "null";
  net::JsonWriter w;
  w.beginArray();
  for (const auto& t : *list) {
    w.beginObject()
        .key("ID").integer(t.ID)
        .key("Username").string(t.Username)
        .key("Token").string(t.Token)
        .key("IsEnable").boolean(t.IsEnable)
        .endObject();
  }
  w.endArray();
  return w.take();
}

// Two levels are unwrapped: the Result says whether the read worked (500 if not), and the
// TokenList inside may still be null, which is a success with null data.
void replyList(const Result<repository::TokenList>& list, net::Response& res) {
  if (!list) {
    JsonReply(500).message(list.error().message()).writeTo(res);
    return;
  }
  JsonReply(200).message("success").data(tokenListJson(*list)).writeTo(res);
}

}  // namespace

// A wrong type anywhere refuses the whole body, but an empty text does not: BatchAddTokens sorts
// those entries out one by one.
Result<std::vector<TokenInput>> decodeTokenInputs(std::string_view body) {
  auto parsed = net::parseFirstJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  const net::JsonValue& root = *parsed;
  std::vector<TokenInput> out;
  if (root.kind == net::JsonValue::Kind::Null) return out;
  if (root.kind != net::JsonValue::Kind::Array)
    return pricing::fail("json: cannot unmarshal " + std::string(net::jsonKindName(root)) + " into a list of tokens");
  for (const auto& item : root.items) {
    TokenInput t;
    if (item.kind == net::JsonValue::Kind::Object) {
      net::JsonFields f(item);
      if (auto st = f.string("username", t.Username); !st) return std::unexpected(st.error());
      if (auto st = f.string("token", t.Token); !st) return std::unexpected(st.error());
    } else if (item.kind != net::JsonValue::Kind::Null) {
      return pricing::fail("json: cannot unmarshal " + std::string(net::jsonKindName(item)) + " into a token");
    }
    // A null item is added as well, so the list has one entry for each item of the array.
    out.push_back(std::move(t));
  }
  return out;
}


// Entries are inserted one at a time and independently: a failure does not stop the later ones or
// undo the earlier ones. Of three entries where the second has no token, two are tried, and if
// both go in, the reply is 207 listing the second. The code is 207 even when every entry failed.
void TokenHandler::BatchAddTokens(const net::Request& req, net::Response& res) const {
  auto inputs = decodeTokenInputs(req.body);
  if (!inputs) {
    // The decoder's detail goes to the log only; the client gets a fixed text.
    net::logLine("BatchAddTokens - decode error: " + net::logSafe(inputs.error().message()));
    JsonReply(400).message("invalid request body").writeTo(res);
    return;
  }
  net::logLine("BatchAddTokens - received " + std::to_string(inputs->size()) + " tokens");
  if (inputs->empty()) {
    JsonReply(400).message("empty array").writeTo(res);
    return;
  }
  // Points into *inputs, which must not change or go away before the reply is written.
  std::vector<const TokenInput*> failed;
  for (const auto& t : *inputs) {
    if (t.Username.empty() || t.Token.empty()) {
      failed.push_back(&t);
      continue;
    }
    if (auto id = tokenRepo_.Insert(t.Username, t.Token, true); !id) {
      net::logLine("BatchAddTokens - insert error: " + id.error().message());
      failed.push_back(&t);
    }
  }
  if (failed.empty()) {
    JsonReply(200).message("success").writeTo(res);
    return;
  }
  // The failed entries use the names decodeTokenInputs reads, so a client can correct this array
  // and send it again.
  net::JsonWriter w;
  w.beginObject().key("failed").beginArray();
  for (const TokenInput* t : failed) w.beginObject().key("username").string(t->Username).key("token").string(t->Token).endObject();
  w.endArray().endObject();
  JsonReply(207).message("partial success").data(w.text()).writeTo(res);
}

void TokenHandler::GetAllTokens(const net::Request&, net::Response& res) const {
  replyList(tokenRepo_.GetAll(), res);
}

void TokenHandler::GetEnabledTokens(const net::Request&, net::Response& res) const {
  replyList(tokenRepo_.GetEnabledTokens(), res);
}

// The outer optional says whether the read ran, the Result inside whether it worked. A read that
// ran and failed has already written its 500 and returns true, so the caller must fall back to
// GetAllTokens only on false.
bool TokenHandler::tryGetAllTokens(const net::Request&, net::Response& res) const {
  auto list = tokenRepo_.tryGetAll();
  if (list) replyList(*list, res);
  return list.has_value();
}

// Keeps the same contract as tryGetAllTokens, with GetEnabledTokens as the fallback.
bool TokenHandler::tryGetEnabledTokens(const net::Request&, net::Response& res) const {
  auto list = tokenRepo_.tryGetEnabledTokens();
  if (list) replyList(*list, res);
  return list.has_value();
}

void TokenHandler::DeleteToken(const net::Request& req, net::Response& res) const {
  auto form = net::RequestForm::parse(req);
  std::string idText = form.bodyValue("id");
  // The query is consulted only when the body gives no id. A body id that does not parse is an
  // error, even beside a good one in the query; of several in the query the first counts.
  if (idText.empty()) {
    auto q = form.query().find("id");
    if (q != form.query().end() && !q->second.empty()) idText = q->second.front();
  }
  auto id = parseIntStrict(idText);
  if (!id) {
    net::writePlainError(res, "invalid id", 400);
    return;
  }
  if (auto st = tokenRepo_.Delete(*id); !st) {
    JsonReply(500).message(st.error().message()).writeTo(res);
    return;
  }
  JsonReply(200).message("success").writeTo(res);
}

// Takes the id from the body alone, unlike DeleteToken. Username, token and flag are handed to the
// repository together on each call.
void TokenHandler::UpdateToken(const net::Request& req, net::Response& res) const {
  auto form = net::RequestForm::parse(req);
  auto id = parseIntStrict(form.bodyValue("id"));
  if (!id) {
    net::writePlainError(res, "invalid id", 400);
    return;
  }
  std::string flag = form.bodyValue("is_enable");
  // Only the exact texts "0" and "false" disable the token; any other value enables it.
  bool enabled = !(flag == "0" || flag == "false");
  if (auto st = tokenRepo_.Update(*id, form.bodyValue("username"), form.bodyValue("token"), enabled); !st) {
    JsonReply(500).message(st.error().message()).writeTo(res);
    return;
  }
  JsonReply(200).message("success").writeTo(res);
}

}  // namespace pricing::handler
