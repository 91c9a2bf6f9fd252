#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dovra {

// The bookkeeping of a host that shows a picture-in-picture window through a system
// controller: when to ask the system to start or stop the window, which controllers are spent,
// which timers to arm and which problems to report. A pure value: each event changes the
// policy and returns the actions the host must carry out, in order; an event whose condition
// does not hold changes nothing and returns none. Each controller gets a token counting up from
// 1 and is used for one start attempt only; each attempt gets a Lifetime, so late timers and
// callbacks of an older attempt are ignored.
class PiPLifecyclePolicy {
public:
    static constexpr std::size_t mostRetired = 3;

    struct Lifetime {
        int token = 0;
        std::string session;
        int attempt = 0;
        bool operator==(const Lifetime&) const = default;
    };

    struct Phase {
        enum class Kind { readiness, pending, shown, stopping, idle };
        Kind kind = Kind::idle;
        std::optional<Lifetime> lifetime;  // every kind but idle carries one

        static Phase idle() { return {}; }
        static Phase with(Kind kind, Lifetime lifetime) { return {kind, std::move(lifetime)}; }
        bool operator==(const Phase&) const = default;
    };

    enum class Problem { notPossible, failed };

    struct Action {
        enum class Kind {
            startSystem,
            stop,
            retire,
            release,
            armReadinessTimeout,
            armStartTimeout,
            armStopCheck,
            report,
            makeFreshController,
            cancelTimers,
            endProbeAudio,
            didShow,
            didHide,
        };
        Kind kind = Kind::cancelTimers;
        int token = 0;                     // startSystem, stop, retire, release
        std::optional<Lifetime> lifetime;  // the arm actions
        std::optional<Problem> problem;    // report

        static Action of(Kind kind) { return {kind, 0, std::nullopt, std::nullopt}; }
        static Action forToken(Kind kind, int token) {
            return {kind, token, std::nullopt, std::nullopt};
        }
        static Action arm(Kind kind, Lifetime lifetime) {
            return {kind, 0, std::move(lifetime), std::nullopt};
        }
        static Action report(Problem problem) { return {Kind::report, 0, std::nullopt, problem}; }
        bool operator==(const Action&) const = default;
    };
    using Actions = std::vector<Action>;

    bool operator==(const PiPLifecyclePolicy&) const = default;

    // A new controller exists: returns its token, which becomes the current one.
    int controllerCreated();
    Actions setSession(const std::string& session);
    Actions reset();
    // As reset, never asking for a fresh controller, and the current one is retired too.
    Actions shutdown();
    Actions start(bool immediate, bool probeAudio);
    Actions readinessReport(int token, bool ready, bool possible);
    Actions cancelReadiness();
    Actions readinessTimedOut(const Lifetime& lifetime);
    Actions startTimedOut(const Lifetime& lifetime);
    Actions didStart(std::optional<int> token);
    Actions startFailed(std::optional<int> token);
    Actions stop();
    Actions stopCheck(const Lifetime& lifetime, bool stillActive);
    Actions didStop(std::optional<int> token);

    bool isStarting() const;
    bool isVisible() const;
    bool isRetired(int token) const;
    std::optional<std::string> shownSession(std::optional<int> token) const;
    bool isShowing(std::optional<int> token) const;

    const std::optional<std::string>& session() const { return session_; }
    const std::optional<int>& current() const { return current_; }
    bool currentUsed() const { return currentUsed_; }
    const Phase& phase() const { return phase_; }
    const std::vector<int>& retired() const { return retired_; }
    const std::optional<Lifetime>& probeAudioOwner() const { return probeAudioOwner_; }

private:
    void retire(int token, bool fresh, Actions& actions);
    void endProbe(Actions& actions);
    void windowGone(int token, Actions& actions);
    bool phaseMatches(const Lifetime& lifetime) const;
    bool phaseHasToken(int token) const;
    Actions resetting(bool fresh);

    std::optional<std::string> session_;
    std::optional<int> current_;
    bool currentUsed_ = false;
    Phase phase_;
    std::vector<int> retired_;
    std::optional<Lifetime> probeAudioOwner_;
    int nextToken_ = 0;
    int nextAttempt_ = 0;
};

}  // namespace dovra
