#pragma once

#include <mutex>

namespace dovra {

// Decides which of several racers acts: take() answers true to exactly one caller.
class OnceFlag {
public:
    bool take() {
        std::lock_guard guard(lock_);
        if (taken_) {
            return false;
        }
        taken_ = true;
        return true;
    }

    bool isTaken() const {
        std::lock_guard guard(lock_);
        return taken_;
    }

private:
    mutable std::mutex lock_;
    bool taken_ = false;
};

}  // namespace dovra
