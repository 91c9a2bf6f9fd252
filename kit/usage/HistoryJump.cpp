/*
 * Builds the jump for a usage entry from its time, with its origin deciding which one id is set.
 */
#include "usage/HistoryJump.hpp"

#include "usage/UsageLocalEntries.hpp"

namespace dovra {

HistoryJump HistoryJump::toEntry(const UsageLocalEntry& entry) {
    HistoryJump jump{entry.time, {}, {}};
    if (entry.origin == UsageLocalEntry::Origin::recording) {
        jump.recordingID = entry.id;
    } else {
        jump.entryID = entry.id;
    }
    return jump;
}

}  // namespace dovra
