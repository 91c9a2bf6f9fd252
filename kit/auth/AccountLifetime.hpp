#pragma once

#include <mutex>
#include <string>

namespace dovra {

// Whether one opened account is still the current one. Shared by every store of the account
// through its isCurrent test; closes once and never reopens.
class AccountLifetime {
public:
    // Posted once, on the closing thread, with the closed lifetime as the object.
    static const std::string& didCloseNotification();

    AccountLifetime() = default;
    AccountLifetime(const AccountLifetime&) = delete;
    AccountLifetime& operator=(const AccountLifetime&) = delete;

    // Any thread.
    bool isOpen() const;
    // Never fails; only the first call posts the notification.
    void close();

private:
    mutable std::mutex lock_;
    bool closed_ = false;
};

}  // namespace dovra
