/*
 * Runs the state machine behind one picture-in-picture window. start() leads from idle to
 * readiness or straight to pending, didStart() to shown and stop() to stopping; failures, timeouts
 * and the window's end lead back to idle. Events are checked against the current token, the
 * phase's Lifetime or both, so late ones cannot disturb a newer attempt. Leaving pending, shown or
 * stopping for idle retires the controller, and controllerCreated() must supply another before the
 * next start. The order of the returned actions matters, because cancelTimers comes before any
 * timer armed in the same list.
 */
#include "dictation/PiPLifecyclePolicy.hpp"

#include <algorithm>

namespace dovra {

using Kind = PiPLifecyclePolicy::Action::Kind;
using PhaseKind = PiPLifecyclePolicy::Phase::Kind;

// Appends to the caller's list, and does nothing for a token already in the retired list, so a
// controller is not retired twice while it is held there.
void PiPLifecyclePolicy::retire(int token, bool fresh, Actions& actions) {
    if (isRetired(token)) return;
    retired_.push_back(token);
    actions.push_back(Action::forToken(Kind::retire, token));
    // Retired controllers are held for a while and released oldest first: with 1, 2 and 3 in the
    // list, retiring 4 releases 1 and leaves 2, 3 and 4.
    while (retired_.size() > mostRetired) {
        actions.push_back(Action::forToken(Kind::release, retired_.front()));
        retired_.erase(retired_.begin());
    }
    // If a newer controller has already become current, it stays so and no further one is
    // requested.
    if (current_ == token) {
        current_.reset();
        if (fresh) actions.push_back(Action::of(Kind::makeFreshController));
    }
}

// Clearing the owner makes endProbeAudio go out once per probe, however many paths call this.
void PiPLifecyclePolicy::endProbe(Actions& actions) {
    if (!probeAudioOwner_) return;
    probeAudioOwner_.reset();
    actions.push_back(Action::of(Kind::endProbeAudio));
}

// Shared ending for a window that was visible, whether didStop() or stopCheck() noticed it. The
// phase is idle before the list is built, so a second notice no longer matches.
void PiPLifecyclePolicy::windowGone(int token, Actions& actions) {
    phase_ = Phase::idle();
    actions.push_back(Action::of(Kind::cancelTimers));
    retire(token, true, actions);
    actions.push_back(Action::of(Kind::didHide));
    endProbe(actions);
}

bool PiPLifecyclePolicy::phaseMatches(const Lifetime& lifetime) const {
    return phase_.lifetime == lifetime;
}

bool PiPLifecyclePolicy::phaseHasToken(int token) const {
    return phase_.lifetime && phase_.lifetime->token == token;
}

// Tokens are not reused, so a callback carrying an older number cannot match this controller. The
// phase is left alone: an attempt still under way keeps its old token.
int PiPLifecyclePolicy::controllerCreated() {
    ++nextToken_;
    current_ = nextToken_;
    currentUsed_ = false;
    return nextToken_;
}

PiPLifecyclePolicy::Actions PiPLifecyclePolicy::setSession(const std::string& session) {
    if (session_ == session) return {};
    Actions actions;
    // Changing sessions first ends whatever the old one had running. The new name is stored
    // afterwards because reset() clears session_; a first session needs no actions.
    if (session_) actions = reset();
    session_ = session;
    return actions;
}

// Common part of reset() and shutdown(); `fresh` decides whether retiring the current controller
// also requests a replacement.
PiPLifecyclePolicy::Actions PiPLifecyclePolicy::resetting(bool fresh) {
    Actions actions;
    session_.reset();
    actions.push_back(Action::of(Kind::cancelTimers));
    const bool active = phase_.kind == PhaseKind::pending || phase_.kind == PhaseKind::shown ||
                        phase_.kind == PhaseKind::stopping;
    // In these three phases the system has been asked to start a window, so it must be stopped. In
    // readiness it has not, and the unused controller stays current for the next session.
    if (active) {
        const int token = phase_.lifetime->token;
        actions.push_back(Action::forToken(Kind::stop, token));
        retire(token, fresh, actions);
        actions.push_back(Action::of(Kind::didHide));
    } else if (phase_.kind == PhaseKind::idle && current_ && currentUsed_) {
        retire(*current_, fresh, actions);
    }
    phase_ = Phase::idle();
    endProbe(actions);
    return actions;
}

PiPLifecyclePolicy::Actions PiPLifecyclePolicy::reset() { return resetting(true); }

PiPLifecyclePolicy::Actions PiPLifecyclePolicy::shutdown() {
    Actions actions = resetting(false);
    // Catches a controller that resetting() left current, such as an unused one.
    if (current_) retire(*current_, false, actions);
    current_.reset();
    return actions;
}

PiPLifecyclePolicy::Actions PiPLifecyclePolicy::start(bool immediate, bool probeAudio) {
    if (phase_.kind != PhaseKind::idle || !session_ || !current_) return {};
    Actions actions;
    // A spent controller is not started again: it is retired, a replacement is requested and the
    // caller is told that this attempt is not possible.
    if (currentUsed_) {
        retire(*current_, true, actions);
        actions.push_back(Action::report(Problem::notPossible));
        return actions;
    }
    // The attempt number separates tries that share a controller and session. If attempt 1 is
    // cancelled during readiness and attempt 2 begins with the same token, the timeout of attempt
    // 1 no longer equals the phase's lifetime.
    ++nextAttempt_;
    const Lifetime lifetime{*current_, *session_, nextAttempt_};
    if (probeAudio) probeAudioOwner_ = lifetime;
    if (immediate) {
        phase_ = Phase::with(PhaseKind::pending, lifetime);
        // Spent as soon as the start is requested, not when it succeeds, so a failed start uses up
        // the controller too.
        currentUsed_ = true;
        actions.push_back(Action::forToken(Kind::startSystem, *current_));
        actions.push_back(Action::arm(Kind::armStartTimeout, lifetime));
    } else {
        phase_ = Phase::with(PhaseKind::readiness, lifetime);
        actions.push_back(Action::arm(Kind::armReadinessTimeout, lifetime));
    }
    return actions;
}

// Moves a waiting attempt on to the system start once the controller is both ready and possible.
// Repeated reports are harmless, since the phase is pending after the first.
PiPLifecyclePolicy::Actions PiPLifecyclePolicy::readinessReport(int token, bool ready,
                                                                bool possible) {
    if (!ready || !possible || phase_.kind != PhaseKind::readiness || !phaseHasToken(token) ||
        current_ != token || !session_ || *session_ != phase_.lifetime->session || currentUsed_) {
        return {};
    }
    const Lifetime lifetime = *phase_.lifetime;
    phase_ = Phase::with(PhaseKind::pending, lifetime);
    currentUsed_ = true;
    // The readiness timer has to be cancelled before the start timer is armed; the other way
    // round, the new timer would be cancelled as well.
    return {Action::of(Kind::cancelTimers), Action::forToken(Kind::startSystem, token),
            Action::arm(Kind::armStartTimeout, lifetime)};
}

// The controller was not used, so it is neither stopped nor retired and can serve the next
// start().
PiPLifecyclePolicy::Actions PiPLifecyclePolicy::cancelReadiness() {
    if (phase_.kind != PhaseKind::readiness) return {};
    phase_ = Phase::idle();
    Actions actions{Action::of(Kind::cancelTimers)};
    endProbe(actions);
    return actions;
}

PiPLifecyclePolicy::Actions PiPLifecyclePolicy::readinessTimedOut(const Lifetime& lifetime) {
    if (phase_.kind != PhaseKind::readiness || !phaseMatches(lifetime)) return {};
    phase_ = Phase::idle();
    Actions actions{Action::of(Kind::cancelTimers), Action::report(Problem::notPossible)};
    endProbe(actions);
    return actions;
}

// The system did not answer in time. The controller is stopped as well as retired, since its
// window could still appear.
PiPLifecyclePolicy::Actions PiPLifecyclePolicy::startTimedOut(const Lifetime& lifetime) {
    if (phase_.kind != PhaseKind::pending || !phaseMatches(lifetime)) return {};
    phase_ = Phase::idle();
    Actions actions{Action::of(Kind::cancelTimers), Action::forToken(Kind::stop, lifetime.token)};
    retire(lifetime.token, true, actions);
    actions.push_back(Action::report(Problem::failed));
    endProbe(actions);
    return actions;
}

PiPLifecyclePolicy::Actions PiPLifecyclePolicy::didStart(std::optional<int> token) {
    if (!token) return {};
    if (current_ == token && phase_.kind == PhaseKind::pending && phaseHasToken(*token) &&
        session_ && *session_ == phase_.lifetime->session) {
        phase_.kind = PhaseKind::shown;
        return {Action::of(Kind::cancelTimers), Action::of(Kind::didShow)};
    }
    // A window that nobody is waiting for, for example one that opens after startTimedOut(), is
    // told to close; the policy's own state stays as it is.
    return {Action::forToken(Kind::stop, *token)};
}

PiPLifecyclePolicy::Actions PiPLifecyclePolicy::startFailed(std::optional<int> token) {
    if (!token || current_ != token || phase_.kind != PhaseKind::pending ||
        !phaseHasToken(*token)) {
        return {};
    }
    phase_ = Phase::idle();
    Actions actions{Action::of(Kind::cancelTimers), Action::forToken(Kind::stop, *token)};
    retire(*token, true, actions);
    actions.push_back(Action::report(Problem::failed));
    endProbe(actions);
    return actions;
}

PiPLifecyclePolicy::Actions PiPLifecyclePolicy::stop() {
    Actions actions;
    switch (phase_.kind) {
        case PhaseKind::idle:
            break;
        case PhaseKind::readiness:
            phase_ = Phase::idle();
            actions.push_back(Action::of(Kind::cancelTimers));
            endProbe(actions);
            break;
        case PhaseKind::pending: {
            // Read before the phase becomes idle, which drops the lifetime.
            const int token = phase_.lifetime->token;
            phase_ = Phase::idle();
            actions.push_back(Action::of(Kind::cancelTimers));
            actions.push_back(Action::forToken(Kind::stop, token));
            retire(token, true, actions);
            endProbe(actions);
            break;
        }
        case PhaseKind::shown:
            // The window counts as visible until didStop() or stopCheck() confirms that it has
            // gone; only then is its controller retired.
            phase_.kind = PhaseKind::stopping;
            actions.push_back(Action::forToken(Kind::stop, phase_.lifetime->token));
            actions.push_back(Action::arm(Kind::armStopCheck, *phase_.lifetime));
            break;
        case PhaseKind::stopping:
            // Repeats the request without arming a second check.
            actions.push_back(Action::forToken(Kind::stop, phase_.lifetime->token));
            break;
    }
    return actions;
}

// Fallback for a missing didStop(): when the armed check finds the window inactive, the attempt
// ends as if the callback had come.
PiPLifecyclePolicy::Actions PiPLifecyclePolicy::stopCheck(const Lifetime& lifetime,
                                                          bool stillActive) {
    if (stillActive || !isVisible() || !phaseMatches(lifetime)) return {};
    Actions actions;
    windowGone(lifetime.token, actions);
    return actions;
}

PiPLifecyclePolicy::Actions PiPLifecyclePolicy::didStop(std::optional<int> token) {
    if (!token || current_ != token || !phaseHasToken(*token)) return {};
    Actions actions;
    switch (phase_.kind) {
        case PhaseKind::shown:
        case PhaseKind::stopping:
            windowGone(*token, actions);
            break;
        // The window ended before it was ever reported as shown, so this counts as a failed start
        // and no didHide is sent.
        case PhaseKind::pending:
            phase_ = Phase::idle();
            actions.push_back(Action::of(Kind::cancelTimers));
            retire(*token, true, actions);
            actions.push_back(Action::report(Problem::failed));
            endProbe(actions);
            break;
        case PhaseKind::readiness:
        case PhaseKind::idle:
            break;
    }
    return actions;
}

bool PiPLifecyclePolicy::isStarting() const {
    return phase_.kind == PhaseKind::readiness || phase_.kind == PhaseKind::pending;
}

bool PiPLifecyclePolicy::isVisible() const {
    return phase_.kind == PhaseKind::shown || phase_.kind == PhaseKind::stopping;
}

bool PiPLifecyclePolicy::isRetired(int token) const {
    return std::find(retired_.begin(), retired_.end(), token) != retired_.end();
}

std::optional<std::string> PiPLifecyclePolicy::shownSession(std::optional<int> token) const {
    if (!token || current_ != token || phase_.kind != PhaseKind::shown || !phaseHasToken(*token) ||
        !session_ || *session_ != phase_.lifetime->session) {
        return std::nullopt;
    }
    return phase_.lifetime->session;
}

// Also true while stopping, unlike shownSession(), which answers only in the shown phase.
bool PiPLifecyclePolicy::isShowing(std::optional<int> token) const {
    return token && current_ == token && session_ && isVisible() && phaseHasToken(*token) &&
           phase_.lifetime->session == *session_;
}

}  // namespace dovra
