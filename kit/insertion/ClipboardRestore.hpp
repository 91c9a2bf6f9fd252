#pragma once

#include <cstdint>

namespace dovra {

// Whether the clipboard saved before an insertion may be put back: only for the latest
// insertion, and only while nobody has written to the clipboard since.
struct ClipboardRestore {
    struct Ticket {
        std::int64_t token = 0;
        std::int64_t changeCount = 0;  // the clipboard's change count when issued
        bool operator==(const Ticket&) const = default;
    };

    std::int64_t latest = 0;

    Ticket issue(std::int64_t changeCount);
    bool shouldRestore(const Ticket& ticket, std::int64_t currentChangeCount) const;
};

}  // namespace dovra
