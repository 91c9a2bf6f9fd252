#include "shell/AppearanceController.hpp"

#include "foundation/MainQueue.hpp"
#include "ui/ScreenPalette.hpp"

#include <QApplication>
#include <QPalette>

namespace dovra {
namespace {

// The look a choice asks for: none is the platform's own.
std::optional<AppearancePreference> wantedLook(AppearancePreference preference) {
    if (preference == AppearancePreference::system) return std::nullopt;
    return preference;
}

}  // namespace

AppearanceController::AppearanceController(std::shared_ptr<UserDefaults> defaults,
                                           std::shared_ptr<MainQueue> queue)
    : defaults_(std::move(defaults)), queue_(std::move(queue)) {}

AppearanceController::~AppearanceController() = default;

void AppearanceController::start() {
    if (observation_) return;
    apply();
    std::weak_ptr<AppearanceController> weak = weak_from_this();
    std::weak_ptr<MainQueue> queue = queue_;
    // Told on the thread that changed the settings; the palette is set on the main thread.
    observation_ = defaults_->observe([weak, queue](const std::string&) {
        if (const auto main = queue.lock()) {
            main->post([weak] {
                if (const auto self = weak.lock()) self->apply();
            });
        }
    });
}

void AppearanceController::apply() {
    const auto wanted = wantedLook(loadAppearancePreference(*defaults_));
    if (wanted == applied_) return;
    applied_ = wanted;
    if (!wanted) {
        // A palette that sets no role: the application falls back to the platform's.
        QApplication::setPalette(QPalette());
    } else {
        QApplication::setPalette(*wanted == AppearancePreference::dark ? screenpalette::dark()
                                                                       : screenpalette::light());
    }
}

}  // namespace dovra
