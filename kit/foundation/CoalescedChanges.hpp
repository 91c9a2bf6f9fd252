#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/MainQueue.hpp"
#include "foundation/Published.hpp"
#include "foundation/Subscription.hpp"

namespace dovra {

// One change notice per main-queue turn, however many changes the turn made: a model notes each
// change, and its views hear once, a turn later, and read then what they draw. Main thread only.
// A notice still queued when its owner goes finds nothing to tell.
class CoalescedChanges {
public:
    explicit CoalescedChanges(std::shared_ptr<MainQueue> queue)
        : queue_(std::move(queue)), state_(std::make_shared<State>()) {}
    CoalescedChanges(const CoalescedChanges&) = delete;
    CoalescedChanges& operator=(const CoalescedChanges&) = delete;

    void note() {
        if (state_->posted) return;
        state_->posted = true;
        queue_->post([weak = std::weak_ptr<State>(state_)] {
            auto state = weak.lock();
            if (!state) return;
            state->posted = false;
            state->count.set(state->count.value() + 1);
        });
    }

    // Like every published value, tells the new observer once at once.
    [[nodiscard]] Subscription observe(std::function<void()> onChange) const {
        return state_->count.subscribe(
            [onChange = std::move(onChange)](std::uint64_t) { onChange(); });
    }

private:
    struct State {
        Published<std::uint64_t> count{0};
        bool posted = false;
    };
    std::shared_ptr<MainQueue> queue_;
    std::shared_ptr<State> state_;
};

}  // namespace dovra
