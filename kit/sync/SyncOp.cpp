/*
 * Converts an outbox op to the two JSON shapes it lives in, which are not interchangeable. The
 * wire shape spells "opId" and "itemId" and embeds the payload as JSON; the stored shape spells
 * "opID" and "itemID", keeps the payload's bytes and adds the attempted flag, and is the one read
 * back.
 */
#include "sync/SyncOp.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace dovra {

Json SyncOp::wireObject() const {
    Json object = Json::object();
    object["opId"] = opID;
    object["collection"] = collection;
    object["itemId"] = itemID;
    object["baseRev"] = baseRev;
    object["deleted"] = deleted;
    object["clientUpdatedAt"] = clientUpdatedAt;
    if (payload) {
        // Bytes that do not parse still leave the op worth sending, without its content.
        if (std::optional<Json> parsed = tryParseJson(std::string_view(
                reinterpret_cast<const char*>(payload->data()), payload->size()))) {
            object["payload"] = std::move(*parsed);
        }
    }
    return object;
}

Json SyncOp::stored() const {
    Json object = Json::object();
    object["opID"] = opID;
    object["collection"] = collection;
    object["itemID"] = itemID;
    object["baseRev"] = baseRev;
    object["deleted"] = deleted;
    if (payload) object["payload"] = jsonBytes(*payload);
    object["clientUpdatedAt"] = clientUpdatedAt;
    // The flag has to outlive a restart: an op that may already have reached the service must not
    // be rewritten by a later edit.
    object["attempted"] = attempted;
    return object;
}

SyncOp SyncOp::fromStored(const Json& json) {
    if (!json.is_object()) {
        throw JsonError(JsonError::Kind::notAnObject, "", "an outbox op is not an object");
    }
    SyncOp op;
    // One missing field fails the op and, through SyncState::decode, the whole stored state.
    op.opID = requireField<std::string>(json, "opID");
    op.collection = requireField<std::string>(json, "collection");
    op.itemID = requireField<std::string>(json, "itemID");
    op.baseRev = requireField<std::int64_t>(json, "baseRev");
    op.deleted = requireField<bool>(json, "deleted");
    op.payload = optionalField<Bytes>(json, "payload");
    op.clientUpdatedAt = requireField<std::int64_t>(json, "clientUpdatedAt");
    op.attempted = requireField<bool>(json, "attempted");
    return op;
}

}  // namespace dovra
