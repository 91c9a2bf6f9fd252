/*
 * Turns the record into JSON and back, strict about its shape but lenient about its amounts. A
 * missing or mistyped member throws, and the service then treats the whole file as unreadable and
 * starts afresh, while a total out of range is only pulled back into it.
 */
#include "usage/TimeSavedState.hpp"

#include "usage/TimeSavedMath.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace dovra {
namespace {

// Keeps later sums of two totals far from overflow and turns a negative into 0.
std::int64_t clamped(std::int64_t value, std::int64_t cap) {
    return std::clamp<std::int64_t>(value, 0, cap);
}

}  // namespace

// The keys must match those fromJson asks for. A key newly required there would make every file
// stored without it unreadable.
Json TimeSavedState::toJson() const {
    Json object = Json::object();
    object["version"] = version;
    object["device"] = device;
    object["localActive"] = localActive;
    object["localManual"] = localManual;
    object["serverActive"] = serverActive;
    object["serverManual"] = serverManual;
    object["ackActive"] = ackActive;
    object["ackManual"] = ackManual;
    object["synced"] = synced;
    object["ids"] = ids;
    return object;
}

TimeSavedState TimeSavedState::fromJson(const Json& object) {
    if (!object.is_object()) {
        throw JsonError(JsonError::Kind::notAnObject, "", "the time saved must be an object");
    }
    TimeSavedState state;
    state.version = requireField<std::int64_t>(object, "version");
    state.device = requireField<std::string>(object, "device");
    state.localActive =
        clamped(requireField<std::int64_t>(object, "localActive"), TimeSavedMath::localCapMs);
    state.localManual =
        clamped(requireField<std::int64_t>(object, "localManual"), TimeSavedMath::localCapMs);
    state.serverActive =
        clamped(requireField<std::int64_t>(object, "serverActive"), TimeSavedMath::serverCapMs);
    state.serverManual =
        clamped(requireField<std::int64_t>(object, "serverManual"), TimeSavedMath::serverCapMs);
    state.ackActive =
        clamped(requireField<std::int64_t>(object, "ackActive"), TimeSavedMath::localCapMs);
    state.ackManual =
        clamped(requireField<std::int64_t>(object, "ackManual"), TimeSavedMath::localCapMs);
    state.synced = requireField<bool>(object, "synced");
    const Json* ids = findMember(object, "ids");
    if (ids == nullptr || ids->is_null()) {
        throw JsonError(JsonError::Kind::missingKey, "ids", "the counted ids are missing");
    }
    if (!ids->is_array()) {
        throw JsonError(JsonError::Kind::typeMismatch, "ids", "expected an array");
    }
    // Keeps the array's order, which record relies on when it drops the oldest ids from the front.
    for (const Json& id : *ids) state.ids.push_back(valueTo<std::string>(id, "ids"));
    return state;
}

}  // namespace dovra
