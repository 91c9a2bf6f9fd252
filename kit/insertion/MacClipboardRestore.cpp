/*
 * Lets only the newest ticket restore the clipboard, and only while the change count still equals
 * the one it carries.
 */
#include "insertion/MacClipboardRestore.hpp"

namespace dovra {

MacClipboardRestore::Ticket MacClipboardRestore::issue(std::int64_t changeCount) {
    ++latest;
    return Ticket{latest, changeCount};
}

bool MacClipboardRestore::shouldRestore(const Ticket& ticket,
                                        std::int64_t currentChangeCount) const {
    return ticket.token == latest && ticket.changeCount == currentChangeCount;
}

}  // namespace dovra
