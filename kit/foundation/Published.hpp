#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/Subscription.hpp"

namespace dovra {

// A value that the main thread publishes and widgets or models observe. Main thread only.
// A new subscriber gets the current value at once; every set() notifies all subscribers in
// subscription order, synchronously. Subscribing or unsubscribing during a notification is
// safe; a set() made during a notification delivers the newer value and the older one is not
// delivered to the subscribers it had not reached yet.
template <typename T>
class Published {
public:
    using Observer = std::function<void(const T&)>;

    explicit Published(T initial = T()) : state_(std::make_shared<State>(std::move(initial))) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const { return state_->value; }

    void set(T value) {
        std::shared_ptr<State> state = state_;  // an observer may destroy this object
        state->value = std::move(value);
        const std::uint64_t version = ++state->version;
        const auto observers = state->observers;
        for (const auto& observer : observers) {
            if (state->version != version) {
                return;  // a newer value went out from inside an observer
            }
            if (observer->active) {
                observer->fn(state->value);
            }
        }
    }

    // Const: subscribing leaves the value alone, so read-only holders may observe.
    [[nodiscard]] Subscription subscribe(Observer fn) const {
        auto observer = std::make_shared<Entry>(Entry{std::move(fn), true});
        state_->observers.push_back(observer);
        std::weak_ptr<State> weakState = state_;
        std::weak_ptr<Entry> weakObserver = observer;
        Subscription subscription([weakState, weakObserver] {
            auto state = weakState.lock();
            auto entry = weakObserver.lock();
            if (!entry) {
                return;
            }
            entry->active = false;
            if (state) {
                std::erase(state->observers, entry);
            }
        });
        std::shared_ptr<State> state = state_;  // the first call may destroy this object
        observer->fn(state->value);
        return subscription;
    }

    std::size_t subscriberCount() const { return state_->observers.size(); }

private:
    struct Entry {
        Observer fn;
        bool active;
    };
    struct State {
        explicit State(T initial) : value(std::move(initial)) {}
        T value;
        std::uint64_t version = 0;
        std::vector<std::shared_ptr<Entry>> observers;
    };

    std::shared_ptr<State> state_;
};

}  // namespace dovra
