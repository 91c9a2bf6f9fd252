/*
 * Holds the rules for one account's sync state: its JSON form, the lookup of scopes and revisions,
 * and the two outbox edits that must keep other fields in step. Decoding fills a fresh state key
 * by key, so absent keys keep their defaults. Dropping ops with a scope leaves a trace in the
 * offline map, and acknowledging an op moves later ops of the same item to the new revision.
 * Nothing here locks or writes a file; SyncStore does both around these calls.
 */
#include "sync/SyncState.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace dovra {
namespace {

// The member, or nullptr when it is missing or null (both read as the fresh value).
const Json* present(const Json& json, std::string_view key) {
    const Json* member = findMember(json, key);
    return member && !member->is_null() ? member : nullptr;
}

// Leaves `into` untouched when there is no value, so the member's initializer serves as the
// default.
template <JsonReadable T>
void readValue(const Json& json, std::string_view key, T& into) {
    if (std::optional<T> value = optionalField<T>(json, key)) into = std::move(*value);
}

void readStrings(const Json& json, std::string_view key, std::vector<std::string>& into) {
    const Json* member = present(json, key);
    if (!member) return;
    if (!member->is_array()) {
        throw JsonError(JsonError::Kind::typeMismatch, std::string(key), "expected an array");
    }
    // Cleared after the type check, so an absent key keeps the default while a present empty array
    // gives an empty list.
    into.clear();
    for (const Json& element : *member) into.push_back(valueTo<std::string>(element, key));
}

template <JsonReadable T>
void readMap(const Json& json, std::string_view key, std::map<std::string, T>& into) {
    const Json* member = present(json, key);
    if (!member) return;
    if (!member->is_object()) {
        throw JsonError(JsonError::Kind::typeMismatch, std::string(key), "expected an object");
    }
    into.clear();
    for (auto it = member->begin(); it != member->end(); ++it) {
        into.emplace(it.key(), valueTo<T>(it.value(), key));
    }
}

}  // namespace

// The collection must hold no colon, since readers split at the first one: "memo:a:b" is item
// "a:b" of "memo".
std::string SyncState::key(std::string_view collection, std::string_view itemID) {
    std::string key(collection);
    key += ':';
    key += itemID;
    return key;
}

Json SyncState::coded() const {
    Json outboxJson = Json::array();
    for (const SyncOp& op : outbox) outboxJson.push_back(op.stored());
    return Json{{"deviceID", deviceID},
                {"scopes", scopes},
                {"epoch", epoch},
                {"cursor", cursor},
                {"settingsOff", settingsOff},
                {"outbox", std::move(outboxJson)},
                {"revs", revs},
                {"localOnly", localOnly},
                {"lastError", lastError},
                {"audioBackoffUntil", audioBackoffUntil},
                {"audioDeletePending", audioDeletePending},
                {"pulledMemos", pulledMemos},
                {"cloudAudioChecked", cloudAudioChecked},
                {"paused", paused},
                {"resumeScopes", resumeScopes},
                {"offline", offline},
                {"textTombstones", textTombstones}};
}

// Works on a local state, so a throw halfway through hands the caller nothing partly filled.
SyncState SyncState::decode(const Json& json) {
    if (!json.is_object()) {
        throw JsonError(JsonError::Kind::notAnObject, "", "the sync state is not an object");
    }
    SyncState state;
    readValue(json, "deviceID", state.deviceID);
    readStrings(json, "scopes", state.scopes);
    readValue(json, "epoch", state.epoch);
    readValue(json, "cursor", state.cursor);
    readValue(json, "settingsOff", state.settingsOff);
    if (const Json* outbox = present(json, "outbox")) {
        if (!outbox->is_array()) {
            throw JsonError(JsonError::Kind::typeMismatch, "outbox", "expected an array");
        }
        for (const Json& op : *outbox) state.outbox.push_back(SyncOp::fromStored(op));
    }
    readMap(json, "revs", state.revs);
    readStrings(json, "localOnly", state.localOnly);
    readValue(json, "lastError", state.lastError);
    readValue(json, "audioBackoffUntil", state.audioBackoffUntil);
    readStrings(json, "audioDeletePending", state.audioDeletePending);
    readMap(json, "pulledMemos", state.pulledMemos);
    readMap(json, "cloudAudioChecked", state.cloudAudioChecked);
    readValue(json, "paused", state.paused);
    readStrings(json, "resumeScopes", state.resumeScopes);
    readMap(json, "offline", state.offline);
    readMap(json, "textTombstones", state.textTombstones);
    return state;
}

bool SyncState::hasScope(std::string_view scope) const {
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// Answers 0 for an item with no recorded revision, which applyScopes and the enqueueing code read
// as one the service does not have yet.
std::int64_t SyncState::rev(std::string_view collection, std::string_view itemID) const {
    auto found = revs.find(key(collection, itemID));
    return found == revs.end() ? 0 : found->second;
}

// Remembers just that an item changed and whether it was deleted, not the payload. Ops are visited
// oldest first and the last one wins: an edit followed by a deletion of memo X leaves "memo:X" as
// true. Without `rememberAll`, a dropped op of an item at revision 0 leaves no trace.
void SyncState::applyScopes(const std::vector<std::string>& keep, bool rememberAll) {
    auto kept = [&](const SyncOp& op) {
        return std::find(keep.begin(), keep.end(), op.collection) != keep.end();
    };
    for (const SyncOp& op : outbox) {
        if (!kept(op) && (rememberAll || rev(op.collection, op.itemID) >= 1)) {
            offline[key(op.collection, op.itemID)] = op.deleted;
        }
    }
    std::erase_if(outbox, [&](const SyncOp& op) { return !kept(op); });
}

void SyncState::acknowledge(const SyncOp& op, std::optional<std::int64_t> rev) {
    // Matches by op id, not by item, so a newer edit queued while this op was under way stays in
    // the outbox.
    std::erase_if(outbox, [&](const SyncOp& queued) { return queued.opID == op.opID; });
    if (!rev) return;
    revs[key(op.collection, op.itemID)] = *rev;
    for (SyncOp& later : outbox) {
        // Example: an op with base 3 is taken as revision 4, so a later op of that item with base
        // 3 moves to base 4 and does not look outdated to the service. A later op with another
        // base is left as it is.
        if (later.collection == op.collection && later.itemID == op.itemID &&
            later.baseRev == op.baseRev) {
            later.baseRev = *rev;
        }
    }
}

}  // namespace dovra
