#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/Clock.hpp"
#include "foundation/TimerHandle.hpp"

namespace dovra {

// Something costly to keep (a loaded model), made when it is first wanted and let go once
// nothing has used it for a quiet time. A use in progress keeps it however long it lasts, and
// the quiet time starts when the last use ends; a release asked for during a use waits for it.
// Safe from any thread.
template <typename T>
class IdleRelease {
public:
    // Makes the thing, or null when it cannot be made (the next want tries again). Called with
    // the holder's lock held: it must be quick (start a load, not wait for one).
    using Make = std::function<std::shared_ptr<T>()>;

    IdleRelease(Make make, std::shared_ptr<const Clock> clock, Clock::Duration quiet)
        : state_(std::make_shared<State>()) {
        state_->make = std::move(make);
        state_->clock = std::move(clock);
        state_->quiet = quiet;
    }

    ~IdleRelease() { release(); }
    IdleRelease(const IdleRelease&) = delete;
    IdleRelease& operator=(const IdleRelease&) = delete;

    // The thing, made now when it is not kept; it stays while the answer (or a copy) lives.
    // Null when it cannot be made.
    std::shared_ptr<T> use() {
        std::shared_ptr<T> thing;
        {
            std::lock_guard guard(state_->lock);
            if (!obtain(*state_)) return nullptr;
            thing = state_->kept;
            ++state_->uses;
            state_->releaseAfterUse = false;
            state_->timer.cancel();
        }
        auto end = std::shared_ptr<Use>(new Use{thing, state_}, [](Use* use) {
            std::shared_ptr<T> dropped;
            if (auto state = use->state.lock()) dropped = endUse(state);
            delete use;
            // `dropped` goes last, with no lock held: letting go may take a while.
        });
        return std::shared_ptr<T>(end, thing.get());
    }

    // Makes the thing when it is not kept, and keeps it for the quiet time from now (or from
    // the end of the uses in progress).
    void keep() {
        std::lock_guard guard(state_->lock);
        if (!obtain(*state_)) return;
        state_->releaseAfterUse = false;
        if (state_->uses == 0) arm(state_);
    }

    // Lets go of it now, or when the uses in progress end.
    void release() {
        std::shared_ptr<T> dropped;
        {
            std::lock_guard guard(state_->lock);
            state_->timer.cancel();
            if (state_->uses > 0) {
                state_->releaseAfterUse = true;
            } else {
                dropped = std::move(state_->kept);
            }
        }
    }

    // What is kept now, if anything, without counting as a use.
    std::shared_ptr<T> current() const {
        std::lock_guard guard(state_->lock);
        return state_->kept;
    }

private:
    struct State {
        std::mutex lock;
        Make make;
        std::shared_ptr<const Clock> clock;
        Clock::Duration quiet{};
        std::shared_ptr<T> kept;
        int uses = 0;
        bool releaseAfterUse = false;
        TimerHandle timer;
    };
    struct Use {
        std::shared_ptr<T> thing;
        std::weak_ptr<State> state;
    };

    static bool obtain(State& state) {
        if (!state.kept) state.kept = state.make();
        return static_cast<bool>(state.kept);
    }

    // Under the lock.
    static void arm(const std::shared_ptr<State>& state) {
        state->timer.cancel();
        std::weak_ptr<State> weak = state;
        state->timer = state->clock->schedule(state->quiet, [weak] {
            auto alive = weak.lock();
            if (!alive) return;
            std::shared_ptr<T> dropped;
            {
                std::lock_guard guard(alive->lock);
                if (alive->uses == 0) dropped = std::move(alive->kept);
            }
        });
    }

    static std::shared_ptr<T> endUse(const std::shared_ptr<State>& state) {
        std::lock_guard guard(state->lock);
        if (--state->uses > 0) return nullptr;
        if (state->releaseAfterUse) {
            state->releaseAfterUse = false;
            return std::move(state->kept);
        }
        if (state->kept) arm(state);
        return nullptr;
    }

    std::shared_ptr<State> state_;
};

}  // namespace dovra
