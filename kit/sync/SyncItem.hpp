#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace dovra {

// One item as the service returns it from a pull, or inside a conflict result of a push.
struct SyncItem {
    std::string collection;
    std::string id;
    std::int64_t rev = 0;
    bool deleted = false;
    std::int64_t clientUpdatedAt = 0;
    std::optional<Bytes> payload;  // the item's JSON object written back with sorted keys

    bool operator==(const SyncItem&) const = default;

    // Nothing when "collection" or "id" is not a string or "rev" not a number; the other
    // members fall back to false, 0 and no payload when missing or of another type.
    static std::optional<SyncItem> parse(const Json& object);

    // The payload as a JSON object; an empty object when there is none or it is no object.
    Json payloadObject() const;
};

}  // namespace dovra
