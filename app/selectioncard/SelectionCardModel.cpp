/*
 * Runs a card's translate or polish request and publishes its progress as a phase. start() ends
 * the earlier request, publishes Working and spawns run() on the main queue; run() sends the
 * network work to the pool and, back on the main queue, sets the resulting phase. Every stop goes
 * through stopRequest(), whose new generation_ value makes run() drop an outcome that belongs to
 * an older request. Errors leave run() as exception pointers, and message() maps them to a text
 * and a retry flag. The naming helpers are static and touch no card state.
 */
#include "selectioncard/SelectionCardModel.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/Text.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/APIError.hpp"
#include "selection/SelectionCall.hpp"
#include "service/DovraAPI.hpp"
#include "stores/LanguageDisplayName.hpp"

#include <cassert>
#include <optional>
#include <stdexcept>
#include <utility>

namespace dovra {
namespace {

// Looks the key up at the moment of failure, so the phase carries finished text that the view
// shows unchanged.
SelectionCardModel::Failed failed(std::string_view key, bool retry) {
    return SelectionCardModel::Failed{l10n::text(key, l10n::kAppTable), retry};
}

}  // namespace

std::shared_ptr<SelectionCardModel> SelectionCardModel::create(
    SelectionMode mode, std::string original, std::string target, Services services,
    std::shared_ptr<MainQueue> queue, std::shared_ptr<ThreadPool> pool,
    std::shared_ptr<const Clock> clock) {
    // The constructor is private, so make_shared cannot reach it. The card must be owned by a
    // shared_ptr because start() hands out weak_from_this().
    return std::shared_ptr<SelectionCardModel>(
        new SelectionCardModel(mode, std::move(original), std::move(target), std::move(services),
                               std::move(queue), std::move(pool), std::move(clock)));
}

// Members are initialised in the order the class declares them, not in the order listed here.
// call_ is declared after clock_ and reads the member, since the parameter has already been moved
// from by then.
SelectionCardModel::SelectionCardModel(SelectionMode mode, std::string original, std::string target,
                                       Services services, std::shared_ptr<MainQueue> queue,
                                       std::shared_ptr<ThreadPool> pool,
                                       std::shared_ptr<const Clock> clock)
    : mode_(mode),
      original_(std::move(original)),
      services_(std::move(services)),
      queue_(std::move(queue)),
      pool_(std::move(pool)),
      clock_(std::move(clock)),
      target_(std::move(target)),
      call_(std::make_shared<SelectionCall>(clock_)) {
    if (!queue_ || !pool_) throw std::invalid_argument("a selection card needs a queue and a pool");
    // An empty std::function throws only when it is called, which would be in the middle of a
    // request or a click; checking here moves that failure to creation.
    if (!services_.api || !services_.polishOptions || !services_.saveTarget || !services_.copy ||
        !services_.close) {
        throw std::invalid_argument("a selection card needs all of its services");
    }
}

SelectionCardModel::~SelectionCardModel() { task_.cancel(); }

// Cancelling alone is not enough, because a request may already have finished with its outcome
// waiting to be delivered. The increment covers that case: a request started at generation 3 finds
// 4 here and writes nothing.
void SelectionCardModel::stopRequest() {
    task_.cancel();
    task_ = MainTaskHandle();
    ++generation_;
}

void SelectionCardModel::start(std::shared_ptr<SelectionCall> call) {
    assert(queue_->isMainThread());
    if (!call) throw std::invalid_argument("a selection card starts with a call");
    stopRequest();
    // Read after stopRequest() has incremented it, so this is the new request's own number. It is
    // compared again after the phase is set and once more when the request ends.
    const std::uint64_t generation = generation_;
    phase_.set(Working{});
    // An observer of the phase may have closed or restarted the card meanwhile.
    if (generation_ != generation) return;
    // The flow gets its own copies of the text, target and services and only a weak pointer to the
    // card, so nothing in it depends on the card staying alive.
    task_ = spawnMain(
        *queue_, run(weak_from_this(), generation, mode_, original_, target_.value(),
                     ReadingTarget::fallback(target_.value()), services_, std::move(call), pool_));
}

void SelectionCardModel::changeTarget(const std::string& code) {
    assert(queue_->isMainThread());
    // Done before the checks below, so picking the current language or an invalid code still
    // closes the picker.
    choosingTarget_.set(false);
    if (!hasText() || code == target_.value() || !ReadingTarget::isValid(code)) return;
    services_.saveTarget(code);
    // Must come before start(), which reads target_ for both the requested target and its
    // fallback.
    target_.set(code);
    task_.cancel();
    // Answers for the old target must not be reused.
    call_ = std::make_shared<SelectionCall>(clock_);
    start(call_);
}

void SelectionCardModel::close() {
    assert(queue_->isMainThread());
    // Stopped first because closing the panel may free this card; no member may be touched after
    // services_.close().
    stopRequest();
    services_.close();
}

void SelectionCardModel::setPhase(Phase phase) {
    assert(queue_->isMainThread());
    // Stopping first keeps a late outcome of the running request from replacing the phase set
    // here.
    stopRequest();
    phase_.set(std::move(phase));
}

// Only the check uses the trimmed copy; the request sends original_ with its whitespace intact.
bool SelectionCardModel::hasText() const { return !trimWhitespacesAndNewlines(original_).empty(); }

// A static coroutine with its parameters by value: they are copied into its frame and stay valid
// across each co_await, where references or a raw this could dangle.
Task<void> SelectionCardModel::run(std::weak_ptr<SelectionCardModel> weak, std::uint64_t generation,
                                   SelectionMode mode, std::string text, std::string target,
                                   std::string fallback, Services services,
                                   std::shared_ptr<SelectionCall> call,
                                   std::shared_ptr<ThreadPool> pool) {
    // C++ does not allow co_await inside a catch handler, so the result or the error is carried
    // out of the try block. Exactly one of the two is set when it ends.
    std::optional<Phase> outcome;
    std::exception_ptr failure;
    try {
        // Asked once per request, so the whole request uses one client. Null ends it as SignedOut
        // without any network work.
        const std::shared_ptr<const DovraAPI> api = services.api();
        if (!api) {
            outcome = SignedOut{};
        } else if (mode == SelectionMode::polish) {
            // The options are read while the lambda is being built, still on the main thread; only
            // the body runs on the pool.
            auto polish = [call, api, text,
                           options = services.polishOptions()](std::stop_token stop) {
                return call->polish(api, text, options, std::move(stop));
            };
            std::string polished = co_await background(*pool, std::move(polish));
            outcome = Polished{std::move(polished)};
        } else {
            auto translate = [call, api, text, target, fallback](std::stop_token stop) {
                return call->translate(api, text, target, fallback, std::move(stop));
            };
            ReadingResult result = co_await background(*pool, std::move(translate));
            outcome = Translated{std::move(result)};
        }
    } catch (const APIError&) {
        failure = std::current_exception();
    } catch (const CancellationError&) {
        failure = std::current_exception();
    } catch (...) {
        // Shown as a network problem; the cause is only here.
        log::warn("selection card: the request failed: {}", log::currentFailure());
        failure = std::current_exception();
    }

    // The outcome is shown only if the card still exists, no newer generation has begun and the
    // flow was not stopped. self then keeps the card alive while the phase's observers run, even
    // if one of them drops the last other owner.
    const std::stop_token stop = co_await currentStopToken();
    std::shared_ptr<SelectionCardModel> self = weak.lock();
    if (!self || self->generation_ != generation || stop.stop_requested()) co_return;
    if (!failure) {
        self->phase_.set(std::move(*outcome));
    } else if (!isCancellation(failure)) {
        self->phase_.set(message(failure));
    }
}

// The order decides: a known code wins over the status, so a 401 with "account_changed" gives that
// message and not SignedOut. Without a known code, 0 is a network failure with retry, 404 fails
// without retry and 500 fails with retry.
SelectionCardModel::Phase SelectionCardModel::message(const std::exception_ptr& error) {
    std::optional<APIError> api;
    try {
        // A null error throws nothing, leaves api empty and ends as the network message below.
        if (error) std::rethrow_exception(error);
    } catch (const APIError& caught) {
        api = caught;
    } catch (...) {
        // Any other failure is local and worth another try.
    }
    if (!api) return failed("selection.network", true);
    const std::string& code = api->code;
    if (code == "account_changed") return failed("err.account_changed", false);
    if (code == "email_not_verified") {
        return Failed{SelectionMessages::emailNotVerified(), false};
    }
    if (code == "character_limit" || code == "usage_limit") return failed("selection.quota", false);
    if (code == "invalid_text") return failed("selection.cannot", false);
    if (api->status == 0) return failed("selection.network", true);
    if (api->status == 401) return SignedOut{};
    if (api->status >= 400 && api->status <= 499) return failed("selection.failed", false);
    return failed("selection.failed", true);
}

std::string SelectionCardModel::languageName(const std::string& code, const std::string& locale) {
    std::optional<std::string> name;
    if (code == "zh-CN" || code == "zh-Hans") {
        name = localeLanguageName("zh-Hans", locale, LanguageNamePart::whole);
    } else if (code == "zh-TW" || code == "zh-Hant") {
        name = localeLanguageName("zh-Hant", locale, LanguageNamePart::whole);
    } else {
        // Without a language piece ICU would name its default locale's language.
        const std::size_t start = code.find_first_not_of('-');
        // Only hyphens, or an empty code, leave no piece to look up. Otherwise the piece runs to
        // the next hyphen: "pt-BR" gives start 0 and length 2, so "pt". With no further hyphen the
        // length is huge and substr stops at the end of the string.
        if (start == std::string::npos) return code;
        const std::string language = code.substr(start, code.find('-', start) - start);
        name = localeLanguageName(language, locale, LanguageNamePart::language);
    }
    return name.value_or(code);
}

std::string SelectionCardModel::sourceName(const std::string& sourceLanguage,
                                           const std::string& locale) {
    if (sourceLanguage.empty() || sourceLanguage == "und") return std::string();
    std::string name = languageName(sourceLanguage, locale);
    // languageName() answers with the code itself when it finds no name, so equality means there
    // is nothing to show and the caller gets an empty string.
    return name == sourceLanguage ? std::string() : name;
}

}  // namespace dovra
