/*
 * Keeps observers in one locked list and delivers a post from a snapshot of it, calling them after
 * the lock is released. Ending a subscription first clears the registration's active flag and then
 * removes its entry, so a delivery under way skips an observer it has not yet reached.
 */
#include "foundation/NotificationCenter.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace dovra {

namespace {

struct Registration {
    std::uint64_t id = 0;
    std::string name;
    NotificationCenter::Observer observer;
    // Cleared on removal, so a delivery already holding the registration skips it.
    std::atomic<bool> active{true};
};

}  // namespace

struct NotificationCenter::State {
    std::mutex mutex;
    std::uint64_t nextID = 1;
    std::vector<std::shared_ptr<Registration>> registrations;
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

void NotificationCenter::post(const std::string& name, const void* object) const {
    // Shared pointers keep a registration and its observer alive through the delivery even if it
    // is removed meanwhile.
    std::vector<std::shared_ptr<Registration>> matching;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& registration : state_->registrations) {
            if (registration->name == name) matching.push_back(registration);
        }
    }
    for (const auto& registration : matching) {
        // A removal on another thread just after this test neither stops the call nor waits for
        // it.
        if (registration->active.load()) registration->observer(object);
    }
}

Subscription NotificationCenter::addObserver(std::string name, Observer observer) {
    auto registration = std::make_shared<Registration>();
    registration->name = std::move(name);
    registration->observer = std::move(observer);
    {
        std::lock_guard lock(state_->mutex);
        registration->id = state_->nextID++;
        state_->registrations.push_back(registration);
    }
    // The weak pointer keeps a subscription from holding the state alive; once the center is gone,
    // only the flag is cleared.
    return Subscription([weakState = std::weak_ptr<State>(state_), registration] {
        registration->active.store(false);
        auto state = weakState.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        std::erase_if(state->registrations, [&](const std::shared_ptr<Registration>& entry) {
            return entry->id == registration->id;
        });
    });
}

}  // namespace dovra
