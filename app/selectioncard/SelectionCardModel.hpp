#pragma once

#include "foundation/Published.hpp"
#include "foundation/Task.hpp"
#include "selection/SelectionText.hpp"
#include "service/VoiceOptions.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace dovra {

class Clock;
class DovraAPI;
class MainQueue;
class SelectionCall;
class ThreadPool;

// The state of one floating selection card: the selected text, its mode, the reading target
// and the phase of the one request the card runs. The card's view draws it and calls its
// operations; the Services entry creates it and starts it.
//
// Main thread only. The request is a main-queue flow that holds the model weakly and does its
// network work off the main thread, stopped when the flow is cancelled. A generation number
// that every start, close and phase replacement increments decides whether an outcome may still
// be shown, so a replaced, retried or closed card never shows a stale answer.
class SelectionCardModel : public std::enable_shared_from_this<SelectionCardModel> {
public:
    struct Translated {
        ReadingResult result;
        bool operator==(const Translated&) const = default;
    };
    struct Polished {
        std::string text;
        bool operator==(const Polished&) const = default;
    };
    struct Failed {
        std::string message;  // already localized
        bool retry = false;
        bool operator==(const Failed&) const = default;
    };
    struct Working {
        bool operator==(const Working&) const = default;
    };
    struct SignedOut {
        bool operator==(const SignedOut&) const = default;
    };
    using Phase = std::variant<Translated, Polished, Failed, Working, SignedOut>;

    // How the card reaches the account, the defaults, the clipboard and its panel; all called
    // on the main thread. `api` and `polishOptions` are called back to back, so the options
    // come from the account whose client the request uses.
    struct Services {
        // The signed-in account's client; null when nobody is signed in or it is closed.
        std::function<std::shared_ptr<const DovraAPI>()> api;
        // The options of the application the selection came from.
        std::function<VoiceOptions()> polishOptions;
        // Keeps a target as the user's default.
        std::function<void(const std::string&)> saveTarget;
        std::function<void(const std::string&)> copy;
        std::function<void()> close;
    };

    // Phase working, a fresh call, nothing running. The clock dates the calls' request ids.
    static std::shared_ptr<SelectionCardModel> create(SelectionMode mode, std::string original,
                                                      std::string target, Services services,
                                                      std::shared_ptr<MainQueue> queue,
                                                      std::shared_ptr<ThreadPool> pool,
                                                      std::shared_ptr<const Clock> clock);
    // Cancels the running request: nobody can see its outcome any more.
    ~SelectionCardModel();
    SelectionCardModel(const SelectionCardModel&) = delete;
    SelectionCardModel& operator=(const SelectionCardModel&) = delete;

    SelectionMode mode() const { return mode_; }
    const std::string& original() const { return original_; }
    const Services& services() const { return services_; }
    const Published<Phase>& phase() const { return phase_; }
    const Published<std::string>& target() const { return target_; }
    // Set by the view as well.
    Published<bool>& originalOpen() { return originalOpen_; }
    Published<bool>& choosingTarget() { return choosingTarget_; }
    // The memory of request ids and answers that a retry passes to start.
    const std::shared_ptr<SelectionCall>& call() const { return call_; }

    // Cancels the running request and runs a new one with `call`; the phase goes to working.
    void start(std::shared_ptr<SelectionCall> call);
    // Closes the picker; a supported target other than the current one, on a card with text,
    // is saved, applied and requested afresh with a new call.
    void changeTarget(const std::string& code);
    // Stops the request and closes the panel.
    void close();
    // Stops the request and shows `phase`.
    void setPhase(Phase phase);
    // Whether the selection holds more than whitespace and newlines.
    bool hasText() const;

    // The phase that shows a failed request's error (codes first, then statuses).
    static Phase message(const std::exception_ptr& error);
    // The display name of a target code in `locale` (an ICU or BCP 47 id): the two Chinese
    // scripts by their script names, other codes by their language alone; the code itself when
    // the locale has no name for it.
    static std::string languageName(const std::string& code, const std::string& locale);
    // The name of a detected source language, or "" for "und", "" or a code without a name.
    static std::string sourceName(const std::string& sourceLanguage, const std::string& locale);

private:
    SelectionCardModel(SelectionMode mode, std::string original, std::string target,
                       Services services, std::shared_ptr<MainQueue> queue,
                       std::shared_ptr<ThreadPool> pool, std::shared_ptr<const Clock> clock);

    // The request of one generation. Holds the model weakly: a closed card is freed while its
    // last request is still in flight.
    static Task<void> run(std::weak_ptr<SelectionCardModel> weak, std::uint64_t generation,
                          SelectionMode mode, std::string text, std::string target,
                          std::string fallback, Services services,
                          std::shared_ptr<SelectionCall> call, std::shared_ptr<ThreadPool> pool);
    // Stops the running request and makes every outcome still on its way stale.
    void stopRequest();

    const SelectionMode mode_;
    const std::string original_;
    const Services services_;
    const std::shared_ptr<MainQueue> queue_;
    const std::shared_ptr<ThreadPool> pool_;
    const std::shared_ptr<const Clock> clock_;

    Published<Phase> phase_{Working{}};
    Published<std::string> target_;
    Published<bool> originalOpen_{false};
    Published<bool> choosingTarget_{false};
    std::shared_ptr<SelectionCall> call_;
    MainTaskHandle task_;
    std::uint64_t generation_ = 0;
};

}  // namespace dovra
