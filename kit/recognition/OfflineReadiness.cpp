/*
 * Asks a probe about a language's model and stores what the answer implies, unless the answer has
 * been overtaken. check() and prepare() take a generation, run the slow probe or installer without
 * the lock, and hand the outcome through answer() to record(). The generation counters are shared
 * between threads and are read and changed only under lock_.
 */
#include "recognition/OfflineReadiness.hpp"

#include "foundation/JsonFileUserDefaults.hpp"
#include "foundation/UserDefaults.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "stores/LanguageCatalog.hpp"

namespace dovra {

OfflineReadiness::OfflineReadiness(OfflineInputSettings settings, Probe probe, Probe install)
    : settings_(std::move(settings)),
      probe_(probe ? std::move(probe) : Probe(&DeviceRecognizer::modelState)),
      install_(install ? std::move(install) : Probe(&DeviceRecognizer::installModel)) {}

OfflineReadiness& OfflineReadiness::shared() {
    // Braces: with parentheses clang reads this as the declaration of a function.
    static OfflineReadiness instance{OfflineInputSettings(JsonFileUserDefaults::forUser())};
    return instance;
}

int OfflineReadiness::nextGeneration(const std::string& language) {
    std::lock_guard guard(lock_);
    // A new entry starts at 0, so the first generation handed out is 1.
    return ++generations_[language];
}

bool OfflineReadiness::isCurrent(const std::string& language, int generation) const {
    std::lock_guard guard(lock_);
    auto found = generations_.find(language);
    // A language with no entry counts as generation 0; find() is used so that asking does not add
    // one.
    return (found == generations_.end() ? 0 : found->second) == generation;
}

bool OfflineReadiness::record(const std::string& language, int generation,
                              OfflineModelState state) {
    std::lock_guard guard(lock_);
    auto found = generations_.find(language);
    // Compared under the same lock as the write below. Calling isCurrent() first and locking again
    // would let an invalidate() slip between, and its cleared flag would be overwritten.
    if ((found == generations_.end() ? 0 : found->second) != generation) return false;
    if (LanguageCatalog::isSupported(language)) {
        const std::string key = OfflineInputSettings::readyKey(language);
        switch (state) {
            case OfflineModelState::ready:
                settings_.defaults()->set(key, true);
                break;
            case OfflineModelState::missing:
            case OfflineModelState::unsupported:
            case OfflineModelState::downloading:
            case OfflineModelState::failed:
                settings_.defaults()->set(key, false);
                break;
            case OfflineModelState::checking:
            case OfflineModelState::needsOnline:
                // The flag keeps the value it had before.
                break;
        }
    }
    return true;
}

void OfflineReadiness::invalidate(const std::string& language) {
    std::lock_guard guard(lock_);
    // A check that took generation 3 finds 4 here when it finishes, so record() refuses its answer
    // and the flag cleared below stays false.
    ++generations_[language];
    if (LanguageCatalog::isSupported(language)) {
        settings_.defaults()->set(OfflineInputSettings::readyKey(language), false);
    }
}

std::optional<OfflineModelState> OfflineReadiness::answer(const std::string& language,
                                                          int generation, OfflineModelState state) {
    if (!record(language, generation, state)) return std::nullopt;
    return state;
}

std::optional<OfflineModelState> OfflineReadiness::check(const std::string& language) {
    const int generation = nextGeneration(language);
    if (!LanguageCatalog::isSupported(language)) {
        return answer(language, generation, OfflineModelState::unsupported);
    }
    // The probe runs while the arguments are evaluated, before record() takes the lock, so a slow
    // probe does not hold up other languages.
    return answer(language, generation, probe_(language));
}

std::optional<OfflineModelState> OfflineReadiness::prepare(const std::string& language,
                                                           bool online) {
    const int generation = nextGeneration(language);
    if (!LanguageCatalog::isSupported(language)) {
        return answer(language, generation, OfflineModelState::unsupported);
    }
    const OfflineModelState probed = probe_(language);
    // Tested before installing so that an overtaken preparation does not start an installation;
    // answer() tests again afterwards, since a newer call may arrive during it.
    if (!isCurrent(language, generation)) return std::nullopt;
    if (probed == OfflineModelState::missing && online) {
        return answer(language, generation, install_(language));
    }
    return answer(language, generation,
                  probed == OfflineModelState::missing ? OfflineModelState::needsOnline : probed);
}

}  // namespace dovra
