/*
 * Carries out the seller's requeue, update, pause, resume and delete requests on stored books. A
 * bulk request goes through bulkAction, which reads the selection, resolves it to ids, and then
 * either answers the dry run or calls the Action it was given; that callback changes the store,
 * writes the log and fills the results that bulkAction puts in the reply. Requeue and Update also
 * have a single form for a body with "id", which answers with more detail about the one book.
 * Bodies are checked before the store is changed, and log lines are written only after the store
 * call succeeded.
 */
#include "handler/goods_action_handler.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>

#include "common/text.hpp"
#include "handler/json_body.hpp"
#include "handler/reply.hpp"
#include "handler/stock_request.hpp"
#include "net/json_writer.hpp"
#include "net/logger.hpp"

namespace pricing::handler {

namespace {

// Each book the action took, by id, and the result it is answered with.
using Results = std::unordered_map<int64_t, std::string>;
// Fills the results of the books it took (g++ 12 warns wrongly on an expected holding the map).
using Action = std::function<Status(const std::vector<int64_t>& ids, Results& results)>;

// Gives every id the same result, for actions that succeed or fail as a whole. An id listed twice
// makes one entry, since emplace keeps the first.
Results sameResult(const std::vector<int64_t>& ids, const char* result) {
  Results r;
  r.reserve(ids.size());
  for (int64_t id : ids) r.emplace(id, result);
  return r;
}

void logEach(const std::vector<int64_t>& ids, const char* what) {
  for (int64_t id : ids) net::logLine("商品[" + std::to_string(id) + "]" + what);
}

// The bulk form of an action: the selection read from the body (members beyond it: `others`), the
// books it matches, then the dry run's answer or the action's.
void bulkAction(const repository::GoodsRepository& goods, const repository::StockActions& actions,
                const net::JsonValue& body, std::initializer_list<std::string_view> others, const Action& act,
                net::Response& res) {
  // Everything that can be wrong with the selection ends here with 400, before the store is asked
  // for anything.
  auto selection = stockSelection(body, others);
  if (!selection) return JsonReply(400).message(selection.error().message()).writeTo(res);
  std::vector<int64_t> matched;
  std::vector<int64_t> notFound;
  // Given ids are first cut down to those that exist, so the action never receives an unknown one;
  // a filter can only yield books that exist, which is why notFound is filled in this branch
  // alone.
  if (selection->ids) {
    auto known = actions.existing(*selection->ids);
    if (!known) return JsonReply(500).message(known.error().message()).writeTo(res);
    matched = std::move(*known);
    std::unordered_map<int64_t, bool> isKnown;
    for (int64_t id : matched) isKnown.emplace(id, true);
    // Walking the given ids, not the known ones, keeps notFound in the order of the selection:
    // with 7, 3, 9 given and only 3 known, it becomes 7, 9.
    for (int64_t id : *selection->ids)
      if (!isKnown.contains(id)) notFound.push_back(id);
  } else {
    auto found = goods.matchingIds(selection->filter);
    if (!found) return JsonReply(500).message(found.error().message()).writeTo(res);
    matched = std::move(*found);
  }
  net::JsonWriter w;
  // The count is taken before the action runs, so a book that disappears in between is still
  // counted. On a failure below, this half-built object is dropped and the error reply is written
  // instead.
  w.beginObject().key("matched").integer(static_cast<int64_t>(matched.size()));
  if (selection->dryRun) {
    w.key("ids").beginArray();
    // Only the list is capped at kDryRunIds; "matched" above still tells the full count.
    for (size_t i = 0; i < matched.size() && i < kDryRunIds; ++i) w.integer(matched[i]);
    w.endArray();
    if (selection->ids) {
      w.key("notFound").beginArray();
      for (int64_t id : notFound) w.integer(id);
      w.endArray();
    }
    w.endObject();
    return JsonReply(200).message("success").data(w.text()).writeTo(res);
  }
  Results results;
  // With nothing matched the action is not called, and the reply is still 200 with "matched": 0.
  if (!matched.empty()) {
    if (auto done = act(matched, results); !done) {
      net::logLine("[StockAction] " + done.error().message());
      return JsonReply(500).message(done.error().message()).writeTo(res);
    }
  }
  if (selection->ids) {
    w.key("results").beginArray();
    // Results are looked up by id because the action may fill fewer books than it was given. A
    // book that existed above but is missing from the action's results, as when it was deleted
    // before an update reached it, is also answered "notFound".
    for (int64_t id : *selection->ids) {
      auto it = results.find(id);
      w.beginObject().key("id").integer(id).key("result").string(it == results.end() ? "notFound" : it->second);
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

void logEdit(const repository::EditedGoods& e) { net::logLine(repository::editLogLine(e)); }

// The members of an update's body beside the selection.
const std::initializer_list<std::string_view> kUpdateOthers = {
    "isbn",      "bookName",   "author",    "publishing", "quality",        "outId",    "userId",
    "queryIndex", "placeholderDownPrice", "minShippingFee", "minPrice", "requeue"};

// Reads "requeue" from an update's body, starting from false. The reader's own error is replaced
// by one that names the member.
Result<bool> requeueMember(const net::JsonValue& body) {
  net::JsonFields fields(body);
  bool requeue = false;
  if (auto st = fields.boolean("requeue", requeue); !st) return pricing::fail("requeue: not true or false");
  return requeue;
}

// Tests presence, not type: {"id":"x"} still counts as having an id, so it takes the single form
// and is refused there by requiredInteger.
bool hasMember(const net::JsonValue& body, std::string_view name) {
  return net::JsonFields(body).value(name) != nullptr;
}

}  // namespace

void GoodsActionHandler::Requeue(const net::Request& req, net::Response& res) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  // "id" wins when it stands beside "ids" or "filter". A body with none of the three also goes on
  // to the single form, whose error then asks for the id.
  if (!hasMember(*body, "id") && (hasMember(*body, "ids") || hasMember(*body, "filter"))) {
    return bulkAction(goods_, actions_, *body, {},
                      [&](const std::vector<int64_t>& ids, Results& results) -> Status {
                        if (auto st = actions_.requeue(ids); !st) return std::unexpected(st.error());
                        logEach(ids, "已重新排队");
                        results = sameResult(ids, "requeued");
               return {};
                      },
                      res);
  }
  auto id = requiredInteger(*body, "id");
  if (!id) return JsonReply(400).message(id.error().message()).writeTo(res);
  auto found = goods_.Requeue(*id);
  // An error means the store failed, while a false value means no book has this id; the two get
  // different codes.
  if (!found) {
    net::logLine("[Requeue] " + found.error().message());
    return JsonReply(500).message(found.error().message()).writeTo(res);
  }
  if (!*found) return JsonReply(404).message("goods " + std::to_string(*id) + " not found").writeTo(res);
  net::logLine("商品[" + std::to_string(*id) + "]已重新排队");
  // The row is read again after the requeue, to report the price as it stands now. If the book was
  // deleted in between, the row is empty and the reply shows a null price.
  auto row = goods_.findById(*id);
  if (!row) return JsonReply(500).message(row.error().message()).writeTo(res);
  std::optional<double> kept;
  // A stored price of 0 counts as no price: 0 answers "finalPrice": null and "keepsPrice": false,
  // while 12.5 answers 12.5 and true.
  if (*row && (*row)->finalPrice && *(*row)->finalPrice != 0) kept = (*row)->finalPrice;
  net::JsonWriter w;
  w.beginObject().key("id").integer(*id).key("finalPrice").numberOrNull(kept).key("keepsPrice").boolean(
      kept.has_value());
  w.endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

void GoodsActionHandler::Update(const net::Request& req, net::Response& res) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  // The changes and the requeue flag are read before the form is chosen, so both forms refuse a
  // bad value with the same message.
  auto changes = goodsChanges(*body);
  if (!changes) return JsonReply(400).message(changes.error().message()).writeTo(res);
  auto requeue = requeueMember(*body);
  if (!requeue) return JsonReply(400).message(requeue.error().message()).writeTo(res);

  if (!hasMember(*body, "id")) {
    // The selection is read first: its errors (a bad filter, an unknown member) come before this one.
    if (auto selection = stockSelection(*body, kUpdateOthers); !selection)
      return JsonReply(400).message(selection.error().message()).writeTo(res);
    // "requeue": false on its own also counts as nothing to change.
    if (changes->empty() && !*requeue)
      return JsonReply(400).message("body: nothing to change (give a member to set, or requeue: true)").writeTo(res);
    return bulkAction(goods_, actions_, *body, kUpdateOthers,
                      [&](const std::vector<int64_t>& ids, Results& results) -> Status {
                        // The callback holds references to changes and requeue; they outlive it
                        // because bulkAction calls it before returning.
                        auto edited = actions_.update(ids, *changes, *requeue);
                        if (!edited) return std::unexpected(edited.error());
                        results.reserve(edited->size());
                        for (const auto& e : *edited) {
                          if (!e.changes.empty()) logEdit(e);
                          if (*requeue) net::logLine("商品[" + std::to_string(e.id) + "]已重新排队");
                          // The result looks at the values alone: a book that already had every
                          // value is "unchanged" even when this request requeued it.
                          results.emplace(e.id, e.changes.empty() ? "unchanged" : "updated");
                        }
                        return {};
                      },
                      res);
  }

  // The single form never calls stockSelection, so it checks for unknown members itself. "ids" and
  // "filter" are not in the list, so {"id":5,"ids":[6]} is refused rather than half obeyed.
  for (const auto& member : body->members) {
    const std::string& name = member.first;
    const bool known = equalsIgnoreAsciiCase(name, "id") ||
                       std::any_of(kUpdateOthers.begin(), kUpdateOthers.end(),
                                   [&](std::string_view m) { return equalsIgnoreAsciiCase(name, m); });
    if (!known) return JsonReply(400).message(name + ": unknown member").writeTo(res);
  }
  auto id = requiredInteger(*body, "id");
  if (!id) return JsonReply(400).message(id.error().message()).writeTo(res);
  if (changes->empty() && !*requeue)
    return JsonReply(400).message("body: nothing to change (give a member to set, or requeue: true)").writeTo(res);
  // A list of one id lets the single form share the store call of the bulk form.
  const int64_t one[] = {*id};
  auto edited = actions_.update(one, *changes, *requeue);
  if (!edited) {
    net::logLine("[Update] " + edited.error().message());
    return JsonReply(500).message(edited.error().message()).writeTo(res);
  }
  // The store returns an entry for a book even when no value changed, so an empty list means the
  // id is unknown.
  if (edited->empty()) return JsonReply(404).message("goods " + std::to_string(*id) + " not found").writeTo(res);
  const auto& e = edited->front();
  if (!e.changes.empty()) logEdit(e);
  if (*requeue) net::logLine("商品[" + std::to_string(*id) + "]已重新排队");
  net::JsonWriter w;
  w.beginObject().key("id").integer(*id).key("changed").beginArray();
  // Store columns are turned back into the member names a request uses.
  for (const auto& c : e.changes) w.string(std::string(editMemberOf(c.column)));
  w.endArray().key("requeued").boolean(*requeue).endObject();
  JsonReply(200).message("success").data(w.text()).writeTo(res);
}

void GoodsActionHandler::Pause(const net::Request& req, net::Response& res) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  // There is no single form here or in Resume and Delete: the body must hold a selection, and the
  // empty list allows no members beside it.
  bulkAction(goods_, actions_, *body, {},
             [&](const std::vector<int64_t>& ids, Results& results) -> Status {
               if (auto st = actions_.pause(ids); !st) return std::unexpected(st.error());
               logEach(ids, "已暂停");
               results = sameResult(ids, "paused");
               return {};
             },
             res);
}

void GoodsActionHandler::Resume(const net::Request& req, net::Response& res) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  bulkAction(goods_, actions_, *body, {},
             [&](const std::vector<int64_t>& ids, Results& results) -> Status {
               if (auto st = actions_.resume(ids); !st) return std::unexpected(st.error());
               logEach(ids, "已恢复");
               results = sameResult(ids, "resumed");
               return {};
             },
             res);
}

void GoodsActionHandler::Delete(const net::Request& req, net::Response& res) const {
  auto body = jsonObjectBody(req);
  if (!body) return JsonReply(400).message(body.error().message()).writeTo(res);
  bulkAction(goods_, actions_, *body, {},
             [&](const std::vector<int64_t>& ids, Results& results) -> Status {
               // The ids are logged after the store has removed the books, so a failed delete
               // leaves no line claiming it happened.
               if (auto st = actions_.remove(ids); !st) return std::unexpected(st.error());
               logEach(ids, "已删除");
               results = sameResult(ids, "deleted");
               return {};
             },
             res);
}

}  // namespace pricing::handler
