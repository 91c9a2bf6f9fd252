#pragma once

#include <string>
#include <utility>
#include <variant>

namespace dovra {

// The answer of the engine's preparation of ready mode: failed with a localized message,
// ready, or aborted (not wanted any more, or not possible now). Equal when the cases and the
// messages are equal.
struct ReadyOutcome {
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct Aborted {
        bool operator==(const Aborted&) const = default;
    };

    std::variant<Failed, Ready, Aborted> value = Aborted{};

    static ReadyOutcome failed(std::string message) { return {Failed{std::move(message)}}; }
    static ReadyOutcome ready() { return {Ready{}}; }
    static ReadyOutcome aborted() { return {Aborted{}}; }

    bool operator==(const ReadyOutcome&) const = default;
};

}  // namespace dovra
