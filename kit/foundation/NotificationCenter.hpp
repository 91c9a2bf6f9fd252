#pragma once

#include "foundation/Subscription.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace dovra {

// Named notifications within the process. Delivery is synchronous, on the posting thread,
// with no lock of the center held, so an observer may post, add or remove observers. Any
// thread may use it.
class NotificationCenter {
public:
    using Observer = std::function<void(const void* object)>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The one center of the process.
    static NotificationCenter& defaultCenter();

    // Calls every observer of `name` registered when the post began, in registration order,
    // skipping those removed meanwhile. An observer's exception propagates to the poster and
    // ends this delivery.
    void post(const std::string& name, const void* object) const;

    // The observation ends when the subscription is reset or destroyed; it may outlive the
    // center harmlessly.
    [[nodiscard]] Subscription addObserver(std::string name, Observer observer);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace dovra
