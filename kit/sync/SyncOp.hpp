#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace dovra {

// One local change waiting in the outbox to be pushed.
struct SyncOp {
    std::string opID;        // a lowercase UUID
    std::string collection;  // "dictionary", "pref" or "memo"
    std::string itemID;
    std::int64_t baseRev = 0;  // the item's server revision when the op was made, 0 when none
    bool deleted = false;
    std::optional<Bytes> payload;      // a JSON object's bytes, keys sorted; none for deletions
    std::int64_t clientUpdatedAt = 1;  // ms since 1970, at least 1
    bool attempted = false;            // sent at least once without a final answer

    bool operator==(const SyncOp&) const = default;

    // The element of a push's "ops": "opId", "itemId" and the other fields; "payload" is the
    // payload parsed back, left out when there is none or it is not JSON.
    Json wireObject() const;

    // The stored form: keys "opID", "itemID", …, "payload" as Base64 and left out when absent.
    Json stored() const;
    // Every key but "payload" is required with its type; throws JsonError otherwise.
    static SyncOp fromStored(const Json& json);
};

}  // namespace dovra
