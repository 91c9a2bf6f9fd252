#pragma once

#include <mutex>

namespace dovra {

// A Boolean that only ever goes from false to true, safe from any thread.
class LockedFlag {
public:
    void set() {
        std::lock_guard guard(lock_);
        flag_ = true;
    }

    bool isSet() const {
        std::lock_guard guard(lock_);
        return flag_;
    }

private:
    mutable std::mutex lock_;
    bool flag_ = false;
};

}  // namespace dovra
