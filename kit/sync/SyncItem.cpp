/*
 * Checks one JSON item from the service and turns it into a typed value, then gives its payload
 * back as JSON on request. An item that cannot be addressed or versioned is refused whole, while a
 * bad optional member just takes its default.
 */
#include "sync/SyncItem.hpp"

#include "sync/JsonInteger.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace dovra {

std::optional<SyncItem> SyncItem::parse(const Json& object) {
    const Json* collection = findMember(object, "collection");
    const Json* id = findMember(object, "id");
    const Json* rev = findMember(object, "rev");
    if (!collection || !collection->is_string() || !id || !id->is_string() || !rev) {
        return std::nullopt;
    }
    std::optional<std::int64_t> revision = jsonInteger(*rev);
    if (!revision) return std::nullopt;

    SyncItem item;
    item.collection = collection->get<std::string>();
    item.id = id->get<std::string>();
    item.rev = *revision;
    if (const Json* deleted = findMember(object, "deleted"); deleted && deleted->is_boolean()) {
        item.deleted = deleted->get<bool>();
    }
    item.clientUpdatedAt = jsonIntegerMember(object, "clientUpdatedAt").value_or(0);
    if (const Json* payload = findMember(object, "payload"); payload && payload->is_object()) {
        // Sorted keys give equal payloads equal bytes whatever member order they arrived in, which
        // the memberwise comparison of two items depends on.
        item.payload = bytesOf(dumpSorted(*payload));
    }
    return item;
}

// Parses the bytes anew on each call, so a caller reading several members should keep the result.
Json SyncItem::payloadObject() const {
    if (!payload) return Json::object();
    std::optional<Json> parsed = tryParseJson(
        std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

}  // namespace dovra
