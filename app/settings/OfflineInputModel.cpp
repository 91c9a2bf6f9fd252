/*
 * Runs the slow on-device checks and installations in the pool and posts each outcome back to the
 * main queue, where apply decides whether it still counts. The public calls change the fields on
 * the main thread and note each change, and status() then reduces those fields to the one thing to
 * show. Switch changes made here and those seen in the store meet in followStoredSwitch, so both
 * take the same path to reload or cancel. Pool tasks hold the section weakly, so running work
 * never keeps a closed section alive.
 */
#include "settings/OfflineInputModel.hpp"

#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "recognition/OfflineConnectivity.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "recognition/OfflineReadiness.hpp"
#include "stores/LanguageCatalog.hpp"

namespace dovra {

std::shared_ptr<OfflineInputModel> OfflineInputModel::create(std::vector<std::string> configured,
                                                             Dependencies dependencies) {
    std::shared_ptr<OfflineInputModel> section(
        new OfflineInputModel(std::move(configured), std::move(dependencies)));
    // start() cannot move into the constructor: weak_from_this() gives an empty pointer until a
    // shared_ptr owns the object.
    section->start();
    return section;
}

OfflineInputModel::OfflineInputModel(std::vector<std::string> configured, Dependencies dependencies)
    : configured_(std::move(configured)),
      dependencies_(std::move(dependencies)),
      changes_(dependencies_.queue) {
    // These are raw pointers that pool tasks carry with them, so a supplied object must outlive
    // every task started here, even after the section itself is gone.
    if (!dependencies_.readiness) dependencies_.readiness = &OfflineReadiness::shared();
    if (!dependencies_.connectivity) dependencies_.connectivity = &OfflineConnectivity::shared();
    if (!dependencies_.isAuthorized) dependencies_.isAuthorized = &DeviceRecognizer::isAuthorized;
    if (!dependencies_.requestAuthorization) {
        dependencies_.requestAuthorization = &DeviceRecognizer::requestAuthorization;
    }
    // Must come after the fallbacks above, since calling an empty std::function throws.
    authorized_ = askAuthorized();
}

void OfflineInputModel::start() {
    // Taken before observing, so that the first notice is compared with the stored value and not
    // with the initial false.
    switchSeen_ = enabled();
    std::weak_ptr<OfflineInputModel> weak = weak_from_this();
    watch_ = dependencies_.defaults->observe(
        [weak, queue = dependencies_.queue](const std::string& key) {
            if (key != OfflineInputSettings::enabledKey) return;
            // The handler only posts, so the section is touched on the main queue whichever thread
            // reports the key. The closure holds the queue itself and needs no section to reach
            // it.
            queue->post([weak] {
                if (auto section = weak.lock()) section->followStoredSwitch();
            });
        });
}

Subscription OfflineInputModel::observeChanges(std::function<void()> onChange) const {
    return changes_.observe(std::move(onChange));
}

bool OfflineInputModel::askAuthorized() const { return dependencies_.isAuthorized(); }

void OfflineInputModel::setConfigured(std::vector<std::string> configured) {
    if (configured == configured_) return;
    configured_ = std::move(configured);
    changes_.note();
    reload();
}

bool OfflineInputModel::enabled() const {
    return OfflineInputSettings(dependencies_.defaults).enabled();
}

void OfflineInputModel::setEnabled(bool on) {
    OfflineInputSettings(dependencies_.defaults).setEnabled(on);
    followStoredSwitch();
}

// Acts only on a real flip, so a repeated notice is harmless. With switchSeen_ false,
// setEnabled(true) sets it to true and reloads once; a store notice for the same write then finds
// true equal to true and returns.
void OfflineInputModel::followStoredSwitch() {
    const bool on = enabled();
    if (on == switchSeen_) return;
    switchSeen_ = on;
    changes_.note();
    if (on) {
        reload();
    } else {
        cancel();
    }
}

bool OfflineInputModel::showsPicker() const {
    return enabled() && OfflineInputSettings::hasLanguageChoice(configured_);
}

std::vector<std::string> OfflineInputModel::pickerLanguages() const {
    return LanguageCatalog::normalize(configured_);
}

// The order of the tests matters: a running installation shows progress even while state_ still
// says missing, and only a ready model leads to the permission question.
OfflineInputModel::Status OfflineInputModel::status() const {
    if (!enabled()) return Status::none;
    if (working_ || state_ == OfflineModelState::checking ||
        state_ == OfflineModelState::downloading) {
        return Status::progress;
    }
    if (state_ == OfflineModelState::ready) {
        return authorized_ ? Status::none : Status::permission;
    }
    if (!language_ || !state_) return Status::none;
    switch (*state_) {
        case OfflineModelState::missing:
            return Status::setup;
        case OfflineModelState::unsupported:
            return Status::unsupported;
        case OfflineModelState::needsOnline:
            return Status::needsOnline;
        case OfflineModelState::failed:
            return Status::failed;
        default:
            return Status::none;
    }
}

// While the switch is off this still refreshes the permission and the language, but starts no
// check.
void OfflineInputModel::reload() {
    authorized_ = askAuthorized();
    language_ = OfflineInputSettings(dependencies_.defaults).language(configured_);
    changes_.note();
    if (enabled()) check();
}

void OfflineInputModel::cancel() {
    // Makes every answer still on its way stale. The pool work is not interrupted; it runs to its
    // end and apply then drops the result.
    ++request_;
    working_ = false;
    state_.reset();
    changes_.note();
}

void OfflineInputModel::check() {
    if (!enabled() || !language_) {
        state_.reset();
        changes_.note();
        return;
    }
    // A check may start during an installation. It takes over the newest number but leaves
    // working_ alone, so progress stays until the installation ends.
    const std::int64_t token = ++request_;
    state_ = OfflineModelState::checking;
    changes_.note();
    std::weak_ptr<OfflineInputModel> weak = weak_from_this();
    OfflineReadiness* readiness = dependencies_.readiness;
    // The language goes along as a copy because language_ may change on the main thread while the
    // task runs.
    dependencies_.pool->spawn([weak, readiness, queue = dependencies_.queue, language = *language_,
                               token](std::stop_token) {
        std::optional<OfflineModelState> answer;
        try {
            answer = readiness->check(language);
        } catch (...) {
            log::warn("settings: the on-device check failed ({})", log::currentFailure());
            // A throw becomes an ordinary answer, so the state can leave checking.
            answer = OfflineModelState::failed;
        }
        queue->post([weak, answer, language, token] {
            if (auto section = weak.lock()) section->apply(answer, language, token);
        });
    });
}

void OfflineInputModel::install() {
    // The working_ test keeps a second press from starting a second installation.
    if (!enabled() || !language_ || working_) return;
    const std::int64_t token = ++request_;
    // Kept apart from request_, which later checks advance. If the installation has 4 and a check
    // then takes 5, the end of the installation still matches 4 and clears working_, while apply
    // refuses its answer because request_ is 5.
    installation_ = token;
    working_ = true;
    changes_.note();
    std::weak_ptr<OfflineInputModel> weak = weak_from_this();
    OfflineReadiness* readiness = dependencies_.readiness;
    OfflineConnectivity* connectivity = dependencies_.connectivity;
    dependencies_.pool->spawn([weak, readiness, connectivity, queue = dependencies_.queue,
                               language = *language_, token](std::stop_token) {
        std::optional<OfflineModelState> answer;
        try {
            // No status within the wait counts as offline.
            const bool online = connectivity->isOnline(kConnectivityWaitSeconds).value_or(false);
            answer = readiness->prepare(language, online);
        } catch (...) {
            log::warn("settings: the on-device installation failed ({})", log::currentFailure());
            answer = OfflineModelState::failed;
        }
        queue->post([weak, answer, language, token] {
            auto section = weak.lock();
            if (!section) return;
            // Progress never outlives its installation: only a newer installation keeps it,
            // whatever checks came in between.
            if (section->installation_ == token && section->working_) {
                section->working_ = false;
                section->changes_.note();
            }
            section->apply(answer, language, token);
        });
    });
}

// An empty answer, or one that fails any of the tests, leaves the state as it was.
void OfflineInputModel::apply(std::optional<OfflineModelState> answer, const std::string& language,
                              std::int64_t token) {
    if (!answer) return;
    if (request_ != token) return;
    if (!enabled()) return;
    if (!language_) return;
    if (*language_ != language) return;
    state_ = answer;
    // Asked again because the permission may have changed while the work ran, and a ready state
    // shows differently with and without it.
    authorized_ = askAuthorized();
    changes_.note();
}

// Takes no request number: the permission does not depend on the language or the switch, so the
// answer is stored even after a cancel. A request that throws counts as not granted.
void OfflineInputModel::requestPermission() {
    std::weak_ptr<OfflineInputModel> weak = weak_from_this();
    dependencies_.pool->spawn([weak, ask = dependencies_.requestAuthorization,
                               queue = dependencies_.queue](std::stop_token) {
        bool granted = false;
        try {
            granted = ask();
        } catch (...) {
            log::warn("settings: asking for speech recognition failed ({})", log::currentFailure());
        }
        queue->post([weak, granted] {
            auto section = weak.lock();
            if (!section) return;
            section->authorized_ = granted;
            section->changes_.note();
        });
    });
}

void OfflineInputModel::selectLanguage(const std::string& code) {
    // A refused code changes nothing. An accepted one goes through check(), whose new number also
    // drops answers for the previous language.
    if (!OfflineInputSettings(dependencies_.defaults).setLanguage(code, configured_)) return;
    language_ = code;
    changes_.note();
    check();
}

}  // namespace dovra
