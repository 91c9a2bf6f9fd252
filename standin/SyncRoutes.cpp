/*
 * Syncs small JSON items between an account's devices through one revision counter per account.
 * Consent opens scopes, push writes items, and pull hands out those with a revision above the
 * caller's cursor. Each request is checked before the state is changed, and item changes are made
 * inside a single update of the "sync" document. accountRecord goes over a record first and fills
 * in what is missing, which is why later code reads its members unchecked. The epoch binds it
 * together: a wipe raises it and restarts the counter, so pushes and pulls from the old epoch are
 * turned away.
 */
#include "SyncRoutes.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ServiceBearer.hpp"
#include "ServiceScripts.hpp"
#include "StandinRequest.hpp"
#include "StandinResponse.hpp"
#include "StandinServer.hpp"
#include "StandinState.hpp"
#include "SyncAudioRoutes.hpp"
#include "foundation/Json.hpp"

namespace dovra::standin {
namespace {

using json = nlohmann::json;

constexpr const char* kSync = "sync";
constexpr const char* kLimits = "syncLimits";

// Absent, negative and non-integer values all come back as nullopt, so callers need one test. A
// JSON 1.0 is a float to the library and is refused too.
std::optional<std::int64_t> wholeMember(const json& object, const char* key) {
    const json* value = findMember(object, key);
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    const auto number = value->get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return number;
}

std::optional<std::string> textMember(const json& object, const char* key) {
    const json* value = findMember(object, key);
    if (value == nullptr || !value->is_string() || value->get<std::string>().empty()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// Wider than isCollection by "audio", which can be consented to but holds no items here: an op for
// it fails as "invalid_op" even when the scope is on.
bool isScope(const std::string& name) {
    return name == "dictionary" || name == "pref" || name == "memo" || name == "audio";
}

bool isCollection(const std::string& name) {
    return name == "dictionary" || name == "pref" || name == "memo";
}

struct Limits {
    std::int64_t maxOps = 50;
    std::int64_t pullPageSize = 100;
    std::int64_t maxPayloadBytes = 1'000'000;
};

// An account's record, made on first use: epoch 1, no consent, an empty log.
json& accountRecord(json& accounts, const std::string& account) {
    // The reference returned points into accounts, so it is good only while that document lives. A
    // member of the wrong type is replaced like a missing one, and an epoch of 0 becomes 1.
    if (!accounts.is_object()) accounts = json::object();
    json& record = accounts[account];
    if (!record.is_object()) record = json::object();
    if (!wholeMember(record, "epoch") || record["epoch"].get<std::int64_t>() < 1) {
        record["epoch"] = 1;
    }
    if (!record.contains("enabled") || !record["enabled"].is_boolean()) record["enabled"] = false;
    if (!record.contains("scopes") || !record["scopes"].is_array())
        record["scopes"] = json::array();
    if (!wholeMember(record, "rev")) record["rev"] = 0;
    if (!record.contains("items") || !record["items"].is_object()) record["items"] = json::object();
    if (!record.contains("seenOps") || !record["seenOps"].is_object()) {
        record["seenOps"] = json::object();
    }
    return record;
}

bool consents(const json& record, const std::string& collection) {
    if (!record["enabled"].get<bool>()) return false;
    const json& scopes = record["scopes"];
    return std::find(scopes.begin(), scopes.end(), json(collection)) != scopes.end();
}

json result(const std::string& opID, const char* status) {
    return {{"opId", opID}, {"status", status}};
}

// A refused op becomes an entry in the results and not an exception, so the other ops of the push
// still go through.
json rejected(const std::string& opID, const char* error) {
    json answer = result(opID, "rejected");
    answer["error"] = error;
    return answer;
}

class SyncDesk {
public:
    explicit SyncDesk(StandinState& state) : state_(state) {}

    void status(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> account = accept(request, response);
        if (!account) return;
        objectBody(request);
        const Limits limits = currentLimits();
        const json record = recordOf(*account);
        response.setJson(200, {{"consent",
                                {{"enabled", record["enabled"]},
                                 {"scopes", record["scopes"]},
                                 {"epoch", record["epoch"]}}},
                               {"epoch", record["epoch"]},
                               {"limits", {{"maxOps", limits.maxOps}}},
                               {"audio", cloudAudioStatus(state_, *account)}});
    }

    void consent(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> account = accept(request, response);
        if (!account) return;
        const json body = objectBody(request);
        const json* enabled = findMember(body, "enabled");
        // invalid must not return, as the code after such a check dereferences the pointer it has
        // tested.
        if (enabled == nullptr || !enabled->is_boolean()) invalid("enabled must be true or false");
        const Limits limits = currentLimits();
        if (enabled->get<bool>()) {
            if (wholeMember(body, "version") != std::int64_t{1}) invalid("version must be 1");
            const json* scopes = findMember(body, "scopes");
            if (scopes == nullptr || !scopes->is_array()) invalid("scopes must be a list");
            std::vector<std::string> names;
            for (const json& scope : *scopes) {
                if (!scope.is_string() || !isScope(scope.get<std::string>())) {
                    invalid("scopes holds an unknown scope");
                }
                names.push_back(scope.get<std::string>());
            }
            // unique drops only neighbouring repeats, so the sort has to come first: pref, memo,
            // pref is stored as memo, pref.
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            json answer;
            state_.update(kSync, [&](json& accounts) {
                json& record = accountRecord(accounts, *account);
                record["enabled"] = true;
                // Replaces the earlier scopes. Epoch and items stay as they are, so items kept
                // when consent ended without a wipe can be pulled again.
                record["scopes"] = names;
                answer = {{"epoch", record["epoch"]}, {"limits", {{"maxOps", limits.maxOps}}}};
            });
            response.setJson(200, answer);
            return;
        }
        const json* deleteRemote = findMember(body, "deleteRemote");
        if (deleteRemote != nullptr && !deleteRemote->is_boolean()) {
            invalid("deleteRemote must be true or false");
        }
        const bool wipe = deleteRemote != nullptr && deleteRemote->get<bool>();
        json answer;
        state_.update(kSync, [&](json& accounts) {
            json& record = accountRecord(accounts, *account);
            record["enabled"] = false;
            record["scopes"] = json::array();
            if (wipe) {
                // A new epoch tells every other device that what it holds of the old one is gone.
                record["epoch"] = record["epoch"].get<std::int64_t>() + 1;
                // With revs starting over, an old cursor of 40 would hide the new items 1 to 40.
                // The raised epoch prevents that, so the two must change together.
                record["rev"] = 0;
                record["items"] = json::object();
                record["seenOps"] = json::object();
            }
            answer = {{"epoch", record["epoch"]}};
        });
        // Comes after the update has returned, so consent is already off when the audio goes. The
        // audio has its own index document and lock.
        if (wipe) wipeCloudAudio(state_, *account);
        response.setJson(200, answer);
    }

    void push(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> account = accept(request, response);
        if (!account) return;
        const json body = objectBody(request);
        if (!textMember(body, "deviceId")) invalid("deviceId must be a text");
        const std::optional<std::int64_t> epoch = wholeMember(body, "epoch");
        if (!epoch) invalid("epoch must be a whole number");
        const json* ops = findMember(body, "ops");
        if (ops == nullptr || !ops->is_array()) invalid("ops must be a list");
        const Limits limits = currentLimits();
        if (static_cast<std::int64_t>(ops->size()) > limits.maxOps) {
            throw ServiceRefusal(
                413, "too_many_ops",
                "a push may carry at most " + std::to_string(limits.maxOps) + " ops");
        }
        json results = json::array();
        // Ops run in order on one record, and each sees the revs made before it: on a fresh
        // account two ops on one new item need baseRev 0 and then 1.
        state_.update(kSync, [&](json& accounts) {
            json& record = accountRecord(accounts, *account);
            for (const json& op : *ops) {
                const std::optional<std::string> opID = textMember(op, "opId");
                if (!opID) continue;  // nothing to answer it by
                results.push_back(apply(record, *epoch, *opID, op, limits));
            }
        });
        response.setJson(200, {{"results", results}});
    }

    void pull(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> account = accept(request, response);
        if (!account) return;
        const json body = objectBody(request);
        const std::optional<std::int64_t> epoch = wholeMember(body, "epoch");
        if (!epoch) invalid("epoch must be a whole number");
        const std::optional<std::int64_t> since = wholeMember(body, "since");
        if (!since) invalid("since must be a whole number");
        const Limits limits = currentLimits();
        json answer;
        {
            const json record = recordOf(*account);
            // A device of an erased epoch hears of the erasure, not only of the consent.
            if (record["epoch"].get<std::int64_t>() != *epoch) {
                throw ServiceRefusal(409, "sync_epoch_changed", "the account's epoch moved on");
            }
            if (!record["enabled"].get<bool>()) {
                throw ServiceRefusal(403, "sync_consent_required", "sync is not consented to");
            }
            // Points into record above, which must stay alive and unchanged until the items have
            // been copied.
            std::vector<const json*> newer;
            for (const auto& [collection, items] : record["items"].items()) {
                if (!consents(record, collection)) continue;
                for (const auto& [id, item] : items.items()) {
                    // Deleted items are kept with their rev and sent like others, which is how a
                    // device learns of a deletion.
                    if (item["rev"].get<std::int64_t>() > *since) newer.push_back(&item);
                }
            }
            // The loops yield items by collection and id. Cutting a page needs rev order, or items
            // below the cursor would be skipped for good. Revs are unique within an account's
            // epoch, so there are no ties.
            std::sort(newer.begin(), newer.end(), [](const json* a, const json* b) {
                return (*a)["rev"].get<std::int64_t>() < (*b)["rev"].get<std::int64_t>();
            });
            const auto pageSize = static_cast<std::size_t>(limits.pullPageSize);
            // Exactly one full page means no more. With 250 new items at revs 1 to 250 and pages
            // of 100, the cursors run 100, 200 and 250, and only the last answer has hasMore
            // false.
            const bool hasMore = newer.size() > pageSize;
            if (hasMore) newer.resize(pageSize);
            json items = json::array();
            for (const json* item : newer) items.push_back(*item);
            // A full page ends at its last item; otherwise the whole log has been looked at.
            const std::int64_t cursor = hasMore
                                            ? newer.back()->at("rev").get<std::int64_t>()
                                            : std::max(*since, record["rev"].get<std::int64_t>());
            answer = {{"items", items}, {"cursor", cursor}, {"hasMore", hasMore}};
        }
        response.setJson(200, answer);
    }

private:
    std::optional<std::string> accept(const StandinRequest& request, StandinResponse& response) {
        const std::optional<std::string> token = acceptBearer(state_, request, response);
        if (!token) return std::nullopt;
        return accountOfBearer(state_, *token);
    }

    // A copy of the account's record, for answers that change nothing.
    json recordOf(const std::string& account) const {
        // accountRecord fills gaps in this local copy only, so asking for a status or a pull does
        // not create a record in the state.
        json accounts = state_.document(kSync).value_or(json::object());
        return accountRecord(accounts, account);
    }

    static json objectBody(const StandinRequest& request) {
        json body = tryParseJson(request.body).value_or(nullptr);
        if (!body.is_object()) invalid("the body must be a JSON object");
        return body;
    }

    Limits currentLimits() const {
        Limits limits;
        const json document = state_.document(kLimits).value_or(json::object());
        auto take = [&](const char* key, std::int64_t& into) {
            if (const std::optional<std::int64_t> value = wholeMember(document, key); value) {
                // At least 1, because pull takes back() of a page cut to pullPageSize, and a page
                // of 0 would have no last item.
                into = std::max<std::int64_t>(1, *value);
            }
        };
        take("maxOps", limits.maxOps);
        take("pullPageSize", limits.pullPageSize);
        take("maxPayloadBytes", limits.maxPayloadBytes);
        return limits;
    }

    // Works through one op and changes record in place. Only an applied op raises the rev and
    // enters seenOps, so a device can send a refused op again under the same id once it has put it
    // right. The tests go from the account to the op to the item, and the first that fails gives
    // the answer.
    static json apply(json& record, std::int64_t epoch, const std::string& opID, const json& op,
                      const Limits& limits) {
        if (record["epoch"].get<std::int64_t>() != epoch) {
            return rejected(opID, "sync_epoch_changed");
        }
        if (!record["enabled"].get<bool>()) return rejected(opID, "sync_consent_required");
        json& seen = record["seenOps"];
        // Must come before the baseRev test. If the answer to an op that made rev 7 from baseRev 6
        // is lost, sending it again would look like a conflict with its own change; here it gets
        // "duplicate" with 7.
        if (auto found = seen.find(opID); found != seen.end()) {
            json answer = result(opID, "duplicate");
            answer["rev"] = *found;
            return answer;
        }
        const std::optional<std::string> collection = textMember(op, "collection");
        const std::optional<std::string> id = textMember(op, "itemId");
        const std::optional<std::int64_t> baseRev = wholeMember(op, "baseRev");
        const json* deletedValue = findMember(op, "deleted");
        const bool deleted =
            deletedValue != nullptr && deletedValue->is_boolean() && deletedValue->get<bool>();
        const json* payload = findMember(op, "payload");
        // A deletion needs no payload, and one it carries is neither measured nor stored. For
        // other ops this test guarantees the pointer that the size check and the item below
        // dereference.
        if (!collection || !isCollection(*collection) || !id || !baseRev ||
            (deletedValue != nullptr && !deletedValue->is_boolean()) ||
            (!deleted && (payload == nullptr || !payload->is_object()))) {
            return rejected(opID, "invalid_op");
        }
        if (!consents(record, *collection)) return rejected(opID, "scope_not_consented");
        if (!deleted &&
            static_cast<std::int64_t>(payload->dump().size()) > limits.maxPayloadBytes) {
            return rejected(opID, "too_large");
        }
        json& items = record["items"][*collection];
        if (!items.is_object()) items = json::object();
        const auto current = items.find(*id);
        if (current == items.end()) {
            if (*baseRev != 0) return rejected(opID, "unknown_item");
        } else {
            const std::int64_t currentRev = (*current)["rev"].get<std::int64_t>();
            // This also catches baseRev 0 on an item that exists. A deleted item can be revived by
            // naming its exact rev, since the op then passes like any other edit.
            if (*baseRev != currentRev) {
                if ((*current)["deleted"].get<bool>()) {
                    json answer = result(opID, "deleted");
                    answer["rev"] = currentRev;
                    return answer;
                }
                json answer = result(opID, "conflict");
                answer["item"] = *current;
                return answer;
            }
        }
        const std::int64_t rev = record["rev"].get<std::int64_t>() + 1;
        record["rev"] = rev;
        const std::optional<std::int64_t> updatedAt = wholeMember(op, "clientUpdatedAt");
        json item = {{"collection", *collection},
                     {"id", *id},
                     {"rev", rev},
                     {"deleted", deleted},
                     {"clientUpdatedAt", updatedAt.value_or(0)}};
        if (!deleted) item["payload"] = *payload;
        // The item is replaced whole, so a deletion leaves an entry without payload that still
        // carries its rev.
        items[*id] = std::move(item);
        // Kept until a wipe, so a late repeat is recognised throughout the epoch.
        seen[opID] = rev;
        json answer = result(opID, "applied");
        answer["rev"] = rev;
        return answer;
    }

    StandinState& state_;
};

}  // namespace

void addSyncRoutes(StandinServer& server) {
    // The desk keeps nothing between requests but the reference to the state, which must outlive
    // the routes.
    auto desk = std::make_shared<SyncDesk>(server.state());
    server.addRoute("POST", "/v1/sync/status", deskRoute<&SyncDesk::status>(desk));
    server.addRoute("POST", "/v1/sync/consent", deskRoute<&SyncDesk::consent>(desk));
    server.addRoute("POST", "/v1/sync/push", deskRoute<&SyncDesk::push>(desk));
    server.addRoute("POST", "/v1/sync/pull", deskRoute<&SyncDesk::pull>(desk));
}

}  // namespace dovra::standin
