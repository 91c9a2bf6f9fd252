#pragma once

#include "foundation/Date.hpp"

#include <functional>
#include <optional>
#include <string>

namespace dovra {

struct UsageLocalEntry;

// Where to open the history or the recordings: a moment, and at most one of a history entry
// and a recording. Equal when the moment is the same instant and both ids are equal.
struct HistoryJump {
    Date near;
    std::optional<std::string> entryID;
    std::optional<std::string> recordingID;

    // The jump to a listed entry: its time, and its id as a history entry's or a recording's.
    static HistoryJump toEntry(const UsageLocalEntry& entry);
    // The jump to a moment alone.
    static HistoryJump toMoment(Date moment) { return HistoryJump{moment, {}, {}}; }

    bool operator==(const HistoryJump&) const = default;
};

// The main window's action that opens the history (or, for a recording, the recordings) at a
// jump; the window hands it to its pages. Empty when the page has none.
using OpenHistory = std::function<void(const HistoryJump&)>;

}  // namespace dovra
