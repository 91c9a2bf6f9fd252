/*
 * Numbers each ticket above the last, so issuing a new one makes shouldRestore refuse the earlier
 * ones.
 */
#include "insertion/ClipboardRestore.hpp"

namespace dovra {

ClipboardRestore::Ticket ClipboardRestore::issue(std::int64_t changeCount) {
    ++latest;
    return Ticket{latest, changeCount};
}

bool ClipboardRestore::shouldRestore(const Ticket& ticket, std::int64_t currentChangeCount) const {
    return ticket.token == latest && ticket.changeCount == currentChangeCount;
}

}  // namespace dovra
