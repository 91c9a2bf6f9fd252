#pragma once

#include "foundation/Json.hpp"
#include "sync/SyncOp.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

// One account's sync state on this device, kept whole in "sync.sealed". Maps of items are keyed
// by the collection, a colon and the item id (only the first colon separates).
struct SyncState {
    std::string deviceID;             // lowercase UUID, made on the first load
    std::vector<std::string> scopes;  // enabled scopes; empty: sync is off
    std::int64_t epoch = 0;           // the service's epoch adopted at the last consent
    std::int64_t cursor = 0;          // pull position
    bool settingsOff = false;         // the settings scopes were turned off on purpose
    std::vector<SyncOp> outbox;       // oldest first
    std::map<std::string, std::int64_t> revs;
    std::vector<std::string> localOnly;  // memo ids kept on this device
    std::string lastError;
    std::int64_t audioBackoffUntil = 0;
    std::vector<std::string> audioDeletePending;
    std::map<std::string, std::int64_t> pulledMemos;        // memo id -> creation ms
    std::map<std::string, std::int64_t> cloudAudioChecked;  // memo id -> last check ms
    bool paused = false;
    std::vector<std::string> resumeScopes;
    std::map<std::string, bool> offline;  // changes made while their scope was off -> deleted
    std::map<std::string, std::int64_t> textTombstones;  // memo id -> removal ms

    bool operator==(const SyncState&) const = default;

    static std::string key(std::string_view collection, std::string_view itemID);

    // Every key present; written in this shape to the file.
    Json coded() const;
    // A missing or null key takes its fresh value; a key of another type (or an unreadable
    // outbox op) throws JsonError: the whole state is unreadable then.
    static SyncState decode(const Json& json);

    bool hasScope(std::string_view scope) const;
    std::int64_t rev(std::string_view collection, std::string_view itemID) const;

    // Keeps only the outbox ops of the given scopes, in order. A dropped op of an item with a
    // known revision is remembered in offline; with `rememberAll`, every dropped op is.
    void applyScopes(const std::vector<std::string>& keep, bool rememberAll = false);

    // The service took `op`: it leaves the outbox, and with a revision that is recorded and the
    // item's later ops made against the op's baseRev now build on it.
    void acknowledge(const SyncOp& op, std::optional<std::int64_t> rev);
};

}  // namespace dovra
