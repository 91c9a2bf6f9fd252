/*
 * Decides whether the on-device model should be loaded or let go, once at construction and again
 * whenever one of two settings changes. Both paths run State::update(), which reads the settings
 * afresh each time. The observer holds its own shared pointer to the state, so a callback still
 * running during destruction does not touch freed memory.
 */
#include "recognition/OnDeviceModelKeeping.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/MoonshineBackend.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "recognition/OfflineLanguageMatch.hpp"
#include "stores/LanguageCatalog.hpp"

namespace dovra {

struct OnDeviceModelKeeping::State {
    std::shared_ptr<UserDefaults> defaults;
    std::function<std::vector<std::string>()> languages;
    Model model;
    std::mutex lock;  // one decision at a time, so the last setting wins
    bool closed = false;

    // The language a take would use, as OfflineInputSettings::language answers it, without
    // storing the first candidate as that does.
    std::optional<std::string> language() const {
        const std::vector<std::string> list = LanguageCatalog::normalize(languages());
        const std::optional<std::string> stored =
            defaults->stringValue(OfflineInputSettings::languageKey);
        // With "ja-JP" stored and only "en-US" as candidate, the answer is "en-US". Storing it
        // here would change a key the observer listens to while update() holds the lock.
        if (stored && std::find(list.begin(), list.end(), *stored) != list.end()) return stored;
        if (list.empty()) return std::nullopt;
        return list.front();
    }

    void update() {
        std::lock_guard guard(lock);
        // A callback may have been waiting for the lock while the destructor ran; without this
        // test it could warm the model after the final release.
        if (closed) return;
        const OfflineInputSettings settings(defaults);
        std::optional<std::string> chosen;
        if (settings.enabled()) chosen = language();
        // Input switched off, no candidate language and no installed model all lead to the
        // release.
        if (chosen && model.recognizes(*chosen)) {
            model.warm();
        } else {
            model.release();
        }
    }
};

OnDeviceModelKeeping::Model OnDeviceModelKeeping::Model::device() {
    Model model;
    model.warm = [] { MoonshineBackend::warmUp(); };
    model.release = [] { MoonshineBackend::release(); };
    model.recognizes = [](const std::string& language) {
        return OfflineLanguageMatch::recognizerIdentifier(language).has_value();
    };
    return model;
}

OnDeviceModelKeeping::OnDeviceModelKeeping(std::shared_ptr<UserDefaults> defaults,
                                           std::function<std::vector<std::string>()> languages,
                                           Model model)
    : state_(std::make_shared<State>()) {
    state_->defaults = std::move(defaults);
    state_->languages = std::move(languages);
    state_->model = std::move(model);
    observation_ = state_->defaults->observe([state = state_](const std::string& key) {
        if (key == OfflineInputSettings::enabledKey || key == OfflineInputSettings::languageKey)
            state->update();
    });
    state_->update();
}

OnDeviceModelKeeping::~OnDeviceModelKeeping() {
    observation_.reset();
    // Waits for an update in progress, so the release follows any warm() that update called.
    std::lock_guard guard(state_->lock);
    state_->closed = true;
    state_->model.release();
}

}  // namespace dovra
