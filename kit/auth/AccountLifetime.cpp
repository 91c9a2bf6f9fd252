/*
 * Flips a one-way closed flag under a mutex and announces the first flip.
 */
#include "auth/AccountLifetime.hpp"

#include "foundation/NotificationCenter.hpp"

namespace dovra {

const std::string& AccountLifetime::didCloseNotification() {
    static const std::string name = "DovraAccountLifetimeDidClose";
    return name;
}

bool AccountLifetime::isOpen() const {
    std::lock_guard guard(lock_);
    return !closed_;
}

void AccountLifetime::close() {
    bool wasClosed = false;
    {
        std::lock_guard guard(lock_);
        wasClosed = closed_;
        closed_ = true;
    }
    // Posted after the lock is released, so an observer may call isOpen without blocking on the
    // same mutex.
    if (!wasClosed) {
        NotificationCenter::defaultCenter().post(didCloseNotification(), this);
    }
}

}  // namespace dovra
