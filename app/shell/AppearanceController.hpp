#pragma once

#include "foundation/UserDefaults.hpp"
#include "stores/AppearancePreference.hpp"

#include <memory>
#include <optional>

namespace dovra {

class MainQueue;

// Keeps the application's light or dark look in step with the user's choice
// ("dovraAppearance" in the settings): light and dark are palettes of our own, system is the
// platform's palette. A palette is set only when the wanted one differs from the one set
// last, so a change of any other setting leaves the application untouched. Owned by
// std::shared_ptr; main thread only.
class AppearanceController : public std::enable_shared_from_this<AppearanceController> {
public:
    AppearanceController(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<MainQueue> queue);
    ~AppearanceController();
    AppearanceController(const AppearanceController&) = delete;
    AppearanceController& operator=(const AppearanceController&) = delete;

    // Once: applies the stored choice, then again after every change of the settings (on the
    // main queue; the observer holds the controller weakly). Needs the application object.
    void start();
    // Reads the choice and sets its palette on the application when it differs from the
    // palette set last.
    void apply();

    // The look set last: none while the platform's own.
    std::optional<AppearancePreference> applied() const { return applied_; }

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<MainQueue> queue_;
    DefaultsObservation observation_;
    std::optional<AppearancePreference> applied_;
};

}  // namespace dovra
