/*
 * Keeps a mutex-guarded list of announced key events and matches incoming events against it, each
 * match using up one announcement. Both entry points drop stale entries from the front before
 * doing their own work.
 */
#include "desktop/InjectedKeys.hpp"

#include <chrono>
#include <deque>
#include <mutex>

namespace dovra::InjectedKeys {

namespace {

struct Announced {
    unsigned keycode;
    bool press;
    std::chrono::steady_clock::time_point at;
};

constexpr auto kForgetAfter = std::chrono::seconds(2);

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

std::deque<Announced>& announced() {
    static std::deque<Announced> list;
    return list;
}

void forgetStale(std::chrono::steady_clock::time_point now) {
    auto& list = announced();
    while (!list.empty() && now - list.front().at > kForgetAfter) {
        list.pop_front();
    }
}

}  // namespace

void announce(unsigned keycode, bool press) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex());
    forgetStale(now);
    announced().push_back({keycode, press, now});
}

bool consume(unsigned keycode, bool press) {
    std::lock_guard lock(mutex());
    forgetStale(std::chrono::steady_clock::now());
    auto& list = announced();
    // The search starts at the front, so of two equal announcements the first one added goes first
    // and the other stays to match a second event.
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->keycode == keycode && it->press == press) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace dovra::InjectedKeys
