/*
 * Turns key events into calls that start and end a dictation. Each press and release goes through
 * HoldState, which drops repeats and tracks the hold, and through DoubleTap, which may claim it
 * for hands-free mode. An ordinary press starts a timer whose end is posted to the main queue and
 * lands in fire(). ownsRecording_ remembers whether a hold really started a recording, so that its
 * release ends only that one.
 */
#include "shortcuts/HoldKeyLogic.hpp"

#include "foundation/MainQueue.hpp"

#include <utility>

namespace dovra {

HoldKeyLogic::HoldKeyLogic(std::shared_ptr<const Clock> clock, std::shared_ptr<MainQueue> mainQueue)
    : clock_(std::move(clock)),
      mainQueue_(std::move(mainQueue)),
      self_(std::make_shared<HoldKeyLogic*>(this)) {}

HoldKeyLogic::~HoldKeyLogic() {
    // Cancelling stops the timer; dropping self_ makes a hold already posted to the queue find
    // nothing.
    pendingTimer_.cancel();
    self_.reset();
}

void HoldKeyLogic::keyPressed() {
    if (state_.keyChanged(true) == HoldState::Action::none) {
        return;
    }
    // The dictation ended without endHandsFree() being called. Without this reset the press would
    // be taken as a stop and lost.
    if (taps_.handsFree && !isRecording()) {
        taps_ = DoubleTap{};
    }
    switch (taps_.press(isSecureInput(), clock_->now())) {
        case DoubleTap::Press::ordinary:
            schedule();
            break;
        case DoubleTap::Press::startHandsFree:
            cancelPending();
            ownsRecording_ = false;
            // A refused start also clears the flag that swallows the release, so the next press
            // begins afresh.
            if (!onPress()) {
                taps_ = DoubleTap{};
            }
            break;
        case DoubleTap::Press::stopHandsFree:
            cancelPending();
            ownsRecording_ = false;
            onRelease();
            break;
    }
}

void HoldKeyLogic::keyReleased() {
    // Read before keyChanged(), which clears it; a release that ends a recognised hold must not
    // count as a tap.
    const bool wasActive = state_.active;
    const auto action = state_.keyChanged(false);
    if (taps_.release(wasActive, isSecureInput(), clock_->now())) {
        return;
    }
    if (action == HoldState::Action::cancelPending) {
        cancelPending();
    } else if (action == HoldState::Action::released) {
        cancelPending();
        // Cleared before the callback runs, so code called from onRelease already sees the hold as
        // finished.
        const bool owned = std::exchange(ownsRecording_, false);
        if (owned) {
            onRelease();
        }
    }
}

void HoldKeyLogic::interrupt() {
    taps_.typed = true;
    taps_.lastTapEnd.reset();
    if (state_.interrupted() == HoldState::Action::cancelPending) {
        cancelPending();
    }
}

// Unlike interrupt(), this leaves a pending hold running.
void HoldKeyLogic::forgetTap() {
    taps_.typed = true;
    taps_.lastTapEnd.reset();
}

// swallowRelease stays as it is: if the key is still down, its release is still ignored.
void HoldKeyLogic::endHandsFree() {
    taps_.handsFree = false;
    taps_.lastTapEnd.reset();
}

void HoldKeyLogic::reset() {
    cancelPending();
    state_.reset();
    taps_ = DoubleTap{};
    ownsRecording_ = false;
}

void HoldKeyLogic::schedule() {
    // At most one hold is pending. The new id makes a post from an earlier timer fail the test in
    // fire().
    cancelPending();
    const auto id = nextId_++;
    pendingId_ = id;
    std::weak_ptr<HoldKeyLogic*> weak = self_;
    // The clock's timer only posts; the hold itself runs on the main thread.
    pendingTimer_ = clock_->schedule(holdDelay, [weak, queue = mainQueue_, id] {
        queue->post([weak, id] {
            if (auto self = weak.lock()) {
                (*self)->fire(id);
            }
        });
    });
}

void HoldKeyLogic::cancelPending() {
    pendingTimer_.cancel();
    pendingTimer_ = TimerHandle{};
    // 0 means nothing is pending; ids are handed out from 1.
    pendingId_ = 0;
}

void HoldKeyLogic::fire(std::uint64_t id) {
    if (id != pendingId_) {
        return;  // cancelled after the timer had already posted
    }
    pendingId_ = 0;
    pendingTimer_ = TimerHandle{};
    if (state_.delayElapsed() == HoldState::Action::pressed) {
        ownsRecording_ = onPress();
    }
}

}  // namespace dovra
