/*
 * Turns the service's status answer into a ServerSyncStatus, reading each group of members on its
 * own so that one unreadable group leaves the others intact.
 */
#include "sync/ServerSyncStatus.hpp"

#include "sync/JsonInteger.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace dovra {
namespace {

const Json* objectMember(const Json& object, std::string_view key) {
    const Json* member = findMember(object, key);
    return member && member->is_object() ? member : nullptr;
}

}  // namespace

ServerSyncStatus ServerSyncStatus::parse(const Json& answer) {
    ServerSyncStatus status;
    const Json* consent = objectMember(answer, "consent");
    if (consent) {
        const Json* scopes = findMember(*consent, "scopes");
        // One element that is not a string discards the whole list, so a half-readable consent is
        // not passed on as the full one.
        if (scopes && scopes->is_array() &&
            std::all_of(scopes->begin(), scopes->end(),
                        [](const Json& scope) { return scope.is_string(); })) {
            for (const Json& scope : *scopes)
                status.consentScopes.push_back(scope.get<std::string>());
        }
    }

    std::optional<std::int64_t> epoch = jsonIntegerMember(answer, "epoch");
    // The outer epoch wins; the one inside the consent is read when the outer is missing or no
    // number, and 0 stands for neither.
    if (!epoch && consent) epoch = jsonIntegerMember(*consent, "epoch");
    status.epoch = epoch.value_or(0);

    if (const Json* limits = objectMember(answer, "limits")) {
        status.maxOps = jsonIntegerMember(*limits, "maxOps").value_or(8);
    }
    // An answer of 0 or -3 becomes 1, so a push can still carry an op.
    status.maxOps = std::max<std::int64_t>(status.maxOps, 1);

    if (const Json* audio = objectMember(answer, "audio")) {
        if (const Json* available = findMember(*audio, "available");
            available && available->is_boolean()) {
            status.audioAvailable = available->get<bool>();
        }
        status.audioUsedBytes = jsonIntegerMember(*audio, "usedBytes").value_or(0);
        status.audioLimitBytes = jsonIntegerMember(*audio, "limitBytes").value_or(0);
        status.audioKeepDays = jsonIntegerMember(*audio, "keepDays").value_or(30);
    }
    return status;
}

}  // namespace dovra
