#pragma once

#include <string>
#include <utility>
#include <variant>

#include "dictation/VoiceFailure.hpp"

namespace dovra {

// What the dictation engine is doing, as the user interface shows it. Equal when the cases
// are equal and, for finished and failed, their payloads too.
struct DictationState {
    struct Finished {  // the last take's text was delivered
        std::string text;
        bool operator==(const Finished&) const = default;
    };
    struct Failed {  // the last take failed; the failure says what the user can do next
        VoiceFailure failure;
        bool operator==(const Failed&) const = default;
    };
    struct Idle {  // nothing runs and nothing is shown
        bool operator==(const Idle&) const = default;
    };
    struct Recording {  // a take is being captured, paused or not
        bool operator==(const Recording&) const = default;
    };
    struct Processing {  // a take is being stopped, recognised, sent or delivered
        bool operator==(const Processing&) const = default;
    };

    std::variant<Finished, Failed, Idle, Recording, Processing> value = Idle{};

    static DictationState finished(std::string text) { return {Finished{std::move(text)}}; }
    static DictationState failed(VoiceFailure failure) { return {Failed{std::move(failure)}}; }
    static DictationState idle() { return {Idle{}}; }
    static DictationState recording() { return {Recording{}}; }
    static DictationState processing() { return {Processing{}}; }

    bool isIdle() const { return std::holds_alternative<Idle>(value); }
    bool isRecording() const { return std::holds_alternative<Recording>(value); }
    bool isProcessing() const { return std::holds_alternative<Processing>(value); }
    const Finished* finishedCase() const { return std::get_if<Finished>(&value); }
    const Failed* failedCase() const { return std::get_if<Failed>(&value); }

    bool operator==(const DictationState&) const = default;
};

}  // namespace dovra
