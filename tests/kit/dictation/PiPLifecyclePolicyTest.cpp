/*
 * Feeds events to PiPLifecyclePolicy and compares the actions it returns, order included, with no
 * real window or timer. controllerCreated hands out a token, setSession names the session, and
 * start opens an attempt. Later reports must carry the matching token, and timeouts the full
 * Lifetime of token, session and attempt number, or they leave the policy as it was. A token is
 * used for one attempt: when that ends it is retired, and a new controller has to be created
 * before the next start.
 */
#include "dictation/PiPLifecyclePolicy.hpp"

#include <gtest/gtest.h>

namespace dovra {
namespace {

using Policy = PiPLifecyclePolicy;
using Action = Policy::Action;
using Kind = Policy::Action::Kind;
using Actions = Policy::Actions;
using Lifetime = Policy::Lifetime;

Action token(Kind kind, int value) { return Action::forToken(kind, value); }
Action plain(Kind kind) { return Action::of(kind); }

// A policy with a controller and a session, its window asked to start at once.
Policy pendingPolicy() {
    // Leaves token 1, session "s" and attempt 1 pending, the values that the tests below put in
    // their reports.
    Policy policy;
    policy.controllerCreated();
    policy.setSession("s");
    policy.start(true, false);
    return policy;
}

TEST(PiPLifecyclePolicy, ANewPolicyCannotStart) {
    Policy policy;
    // There is neither a controller nor a session here, so start returns no actions and leaves no
    // trace in the state.
    EXPECT_TRUE(policy.start(true, true).empty());
    EXPECT_EQ(policy, Policy{});
}

TEST(PiPLifecyclePolicy, StartShowStopHideSequence) {
    Policy policy;
    EXPECT_EQ(policy.controllerCreated(), 1);
    EXPECT_TRUE(policy.setSession("s").empty());
    // Token, session and attempt number. The same value is handed out with both timers, so a late
    // one can be matched to its attempt.
    const Lifetime first{1, "s", 1};
    EXPECT_EQ(policy.start(true, false),
              (Actions{token(Kind::startSystem, 1), Action::arm(Kind::armStartTimeout, first)}));
    EXPECT_TRUE(policy.isStarting());
    EXPECT_EQ(policy.didStart(1), (Actions{plain(Kind::cancelTimers), plain(Kind::didShow)}));
    EXPECT_EQ(policy.shownSession(1), "s");
    EXPECT_TRUE(policy.isShowing(1));
    EXPECT_EQ(policy.stop(),
              (Actions{token(Kind::stop, 1), Action::arm(Kind::armStopCheck, first)}));
    // Between stop and didStop the window still counts as visible, but it no longer shows a
    // session.
    EXPECT_TRUE(policy.isVisible());
    EXPECT_EQ(policy.shownSession(1), std::nullopt);
    // Even an orderly stop retires the token, so showing the window again needs the fresh
    // controller asked for here.
    EXPECT_EQ(policy.didStop(1), (Actions{plain(Kind::cancelTimers), token(Kind::retire, 1),
                                          plain(Kind::makeFreshController), plain(Kind::didHide)}));
    EXPECT_EQ(policy.current(), std::nullopt);
    EXPECT_EQ(policy.retired(), (std::vector<int>{1}));
    EXPECT_EQ(policy.phase(), Policy::Phase::idle());
}

// A window that started under an unknown token is told to stop, so it cannot stay open unowned,
// while the pending attempt goes on. Without a token there is nothing to stop.
TEST(PiPLifecyclePolicy, DidStartOfAnotherTokenOnlyStopsIt) {
    Policy policy = pendingPolicy();
    const Policy before = policy;
    EXPECT_EQ(policy.didStart(7), (Actions{token(Kind::stop, 7)}));
    EXPECT_EQ(policy, before);
    EXPECT_TRUE(policy.didStart(std::nullopt).empty());
}

TEST(PiPLifecyclePolicy, TimeoutsOfAnOlderAttemptChangeNothing) {
    Policy policy = pendingPolicy();
    const Policy before = policy;
    // Each of these differs from the pending attempt in one respect: the attempt number, the
    // session, or the phase that the timeout belongs to.
    EXPECT_TRUE(policy.startTimedOut({1, "s", 0}).empty());
    EXPECT_TRUE(policy.startTimedOut({1, "other", 1}).empty());
    EXPECT_TRUE(policy.readinessTimedOut({1, "s", 1}).empty());  // not in readiness
    EXPECT_EQ(policy, before);

    EXPECT_EQ(policy.startTimedOut({1, "s", 1}),
              (Actions{plain(Kind::cancelTimers), token(Kind::stop, 1), token(Kind::retire, 1),
                       plain(Kind::makeFreshController), Action::report(Policy::Problem::failed)}));
}

TEST(PiPLifecyclePolicy, ReadinessWithProbeAudio) {
    Policy policy;
    policy.controllerCreated();
    policy.setSession("s");
    const Lifetime attempt{1, "s", 1};
    // Not ready yet, so only the readiness timer is armed; startSystem follows once a report for
    // this token has both flags true.
    EXPECT_EQ(policy.start(false, true),
              (Actions{Action::arm(Kind::armReadinessTimeout, attempt)}));
    EXPECT_EQ(policy.probeAudioOwner(), attempt);
    EXPECT_TRUE(policy.readinessReport(1, true, false).empty());
    EXPECT_TRUE(policy.readinessReport(2, true, true).empty());
    EXPECT_EQ(policy.readinessReport(1, true, true),
              (Actions{plain(Kind::cancelTimers), token(Kind::startSystem, 1),
                       Action::arm(Kind::armStartTimeout, attempt)}));
    // This attempt owns the probe audio, so its failure also has to end it. The start timeout in
    // the test above had none and its list lacks that action.
    EXPECT_EQ(policy.startFailed(1),
              (Actions{plain(Kind::cancelTimers), token(Kind::stop, 1), token(Kind::retire, 1),
                       plain(Kind::makeFreshController), Action::report(Policy::Problem::failed),
                       plain(Kind::endProbeAudio)}));
}

// At most three retired tokens are kept. Tokens 1, 2 and 3 retire through a timeout, a failed
// start and a stop check; retiring 4 then releases 1 and leaves 2, 3 and 4.
TEST(PiPLifecyclePolicy, AUsedControllerIsRetiredInsteadOfStartedAgain) {
    Policy policy = pendingPolicy();
    policy.startTimedOut({1, "s", 1});
    policy.controllerCreated();
    // The session outlives a failed attempt, so only the controller had to be replaced. The
    // attempt number rises with each start and here equals the token.
    policy.start(true, false);
    policy.startFailed(2);
    EXPECT_EQ(policy.controllerCreated(), 3);
    policy.start(true, false);
    policy.didStart(3);
    policy.stop();
    // The stop check finds the window gone: the fourth retired token releases the oldest.
    policy.stopCheck({3, "s", 3}, false);
    policy.controllerCreated();
    policy.start(true, false);
    const Actions actions = policy.startTimedOut({4, "s", 4});
    EXPECT_EQ(actions,
              (Actions{plain(Kind::cancelTimers), token(Kind::stop, 4), token(Kind::retire, 4),
                       token(Kind::release, 1), plain(Kind::makeFreshController),
                       Action::report(Policy::Problem::failed)}));
    EXPECT_EQ(policy.retired(), (std::vector<int>{2, 3, 4}));
    EXPECT_FALSE(policy.isRetired(1));
}

// A changed session ends the shown window at once, without waiting for didStop, and didHide is
// reported because the window was showing. Setting the same session again does nothing.
TEST(PiPLifecyclePolicy, ResetOnANewSessionHidesTheWindow) {
    Policy policy = pendingPolicy();
    policy.didStart(1);
    EXPECT_EQ(policy.setSession("t"),
              (Actions{plain(Kind::cancelTimers), token(Kind::stop, 1), token(Kind::retire, 1),
                       plain(Kind::makeFreshController), plain(Kind::didHide)}));
    EXPECT_EQ(policy.session(), "t");
    EXPECT_TRUE(policy.setSession("t").empty());
}

TEST(PiPLifecyclePolicy, ShutdownNeverAsksForAFreshController) {
    Policy showing = pendingPolicy();
    showing.didStart(1);
    EXPECT_EQ(showing.shutdown(), (Actions{plain(Kind::cancelTimers), token(Kind::stop, 1),
                                           token(Kind::retire, 1), plain(Kind::didHide)}));
    // This controller was never started, so it is retired without a stop or a didHide.
    Policy idle;
    idle.controllerCreated();
    EXPECT_EQ(idle.shutdown(), (Actions{plain(Kind::cancelTimers), token(Kind::retire, 1)}));
    EXPECT_EQ(idle.current(), std::nullopt);
}

TEST(PiPLifecyclePolicy, StopWhileStoppingAsksAgain) {
    Policy policy = pendingPolicy();
    policy.didStart(1);
    policy.stop();
    // A repeated stop sends the request again but does not arm a second check. A check that finds
    // the window still there returns no actions.
    EXPECT_EQ(policy.stop(), (Actions{token(Kind::stop, 1)}));
    EXPECT_TRUE(policy.stopCheck({1, "s", 1}, true).empty());
    EXPECT_TRUE(Policy{}.stop().empty());
}

}  // namespace
}  // namespace dovra
