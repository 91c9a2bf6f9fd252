#include "shell/AppearanceController.hpp"

#include "foundation/MainQueue.hpp"

#include <QApplication>
#include <QColor>
#include <QPalette>

namespace dovra {
namespace {

struct Colors {
    QColor window, text, base, alternateBase, button, highlight, highlightedText, placeholder, link,
        disabledText, toolTip, toolTipText, light, mid, dark, shadow;
};

QPalette paletteOf(const Colors& c) {
    QPalette palette;
    palette.setColor(QPalette::Window, c.window);
    palette.setColor(QPalette::WindowText, c.text);
    palette.setColor(QPalette::Base, c.base);
    palette.setColor(QPalette::AlternateBase, c.alternateBase);
    palette.setColor(QPalette::ToolTipBase, c.toolTip);
    palette.setColor(QPalette::ToolTipText, c.toolTipText);
    palette.setColor(QPalette::PlaceholderText, c.placeholder);
    palette.setColor(QPalette::Text, c.text);
    palette.setColor(QPalette::Button, c.button);
    palette.setColor(QPalette::ButtonText, c.text);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Link, c.link);
    palette.setColor(QPalette::LinkVisited, c.link);
    palette.setColor(QPalette::Highlight, c.highlight);
    palette.setColor(QPalette::HighlightedText, c.highlightedText);
    palette.setColor(QPalette::Light, c.light);
    palette.setColor(QPalette::Midlight, c.button);
    palette.setColor(QPalette::Mid, c.mid);
    palette.setColor(QPalette::Dark, c.dark);
    palette.setColor(QPalette::Shadow, c.shadow);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, c.disabledText);
    }
    palette.setColor(QPalette::Disabled, QPalette::Highlight, c.mid);
    return palette;
}

QPalette lightPalette() {
    return paletteOf({.window = QColor(0xec, 0xec, 0xec),
                      .text = QColor(0x1d, 0x1d, 0x1f),
                      .base = QColor(0xff, 0xff, 0xff),
                      .alternateBase = QColor(0xf4, 0xf5, 0xf5),
                      .button = QColor(0xf6, 0xf6, 0xf6),
                      .highlight = QColor(0x0a, 0x64, 0xd8),
                      .highlightedText = QColor(0xff, 0xff, 0xff),
                      .placeholder = QColor(0x80, 0x80, 0x85),
                      .link = QColor(0x0a, 0x64, 0xd8),
                      .disabledText = QColor(0xa8, 0xa8, 0xaa),
                      .toolTip = QColor(0xff, 0xff, 0xe8),
                      .toolTipText = QColor(0x1d, 0x1d, 0x1f),
                      .light = QColor(0xff, 0xff, 0xff),
                      .mid = QColor(0xb8, 0xb8, 0xb8),
                      .dark = QColor(0x9a, 0x9a, 0x9a),
                      .shadow = QColor(0x6e, 0x6e, 0x6e)});
}

QPalette darkPalette() {
    return paletteOf({.window = QColor(0x2b, 0x2b, 0x2d),
                      .text = QColor(0xf2, 0xf2, 0xf7),
                      .base = QColor(0x1e, 0x1e, 0x20),
                      .alternateBase = QColor(0x2a, 0x2a, 0x2c),
                      .button = QColor(0x3a, 0x3a, 0x3c),
                      .highlight = QColor(0x2a, 0x7f, 0xff),
                      .highlightedText = QColor(0xff, 0xff, 0xff),
                      .placeholder = QColor(0x98, 0x98, 0x9f),
                      .link = QColor(0x4c, 0x9d, 0xff),
                      .disabledText = QColor(0x6c, 0x6c, 0x70),
                      .toolTip = QColor(0x3a, 0x3a, 0x3c),
                      .toolTipText = QColor(0xf2, 0xf2, 0xf7),
                      .light = QColor(0x4a, 0x4a, 0x4c),
                      .mid = QColor(0x24, 0x24, 0x26),
                      .dark = QColor(0x18, 0x18, 0x1a),
                      .shadow = QColor(0x00, 0x00, 0x00)});
}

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
        QApplication::setPalette(*wanted == AppearancePreference::dark ? darkPalette()
                                                                       : lightPalette());
    }
}

}  // namespace dovra
