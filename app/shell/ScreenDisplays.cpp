/*
 * Converts between Qt's coordinates, where y grows downwards, and ScreenRect's, where y grows
 * upwards and the origin is the bottom left corner. Both directions turn y over at the same
 * virtualTop(), so converting there and back restores a whole-pixel position. Displays carry the
 * available area and frames the whole screen, in the same order.
 */
#include "shell/ScreenDisplays.hpp"

#include <QGuiApplication>
#include <QPoint>
#include <QRect>
#include <QScreen>

#include <cmath>

namespace dovra {

namespace {

// The top edge of the virtual desktop, where y turns over.
int virtualTop() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary != nullptr ? primary->virtualGeometry().top() : 0;
}

}  // namespace

std::string screenDisplayID(const QScreen& screen) { return screen.name().toStdString(); }

ScreenRect toScreenRect(const QRect& rect) {
    // With the top at 0, a window at y = 100 and 44 high gets y = -144; toWidgetOrigin() turns
    // that back into 144 - 44 = 100.
    const double top = virtualTop();
    return ScreenRect{static_cast<double>(rect.x()), top - (rect.y() + rect.height()),
                      static_cast<double>(rect.width()), static_cast<double>(rect.height())};
}

QPoint toWidgetOrigin(ScreenPoint origin, double height) {
    const double top = virtualTop();
    return QPoint(static_cast<int>(std::lround(origin.x)),
                  static_cast<int>(std::lround(top - origin.y - height)));
}

std::vector<DisplayInfo> currentDisplays() {
    std::vector<DisplayInfo> displays;
    for (const QScreen* screen : QGuiApplication::screens()) {
        displays.push_back({screenDisplayID(*screen), toScreenRect(screen->availableGeometry())});
    }
    return displays;
}

std::vector<ScreenRect> screenFrames() {
    std::vector<ScreenRect> frames;
    for (const QScreen* screen : QGuiApplication::screens()) {
        frames.push_back(toScreenRect(screen->geometry()));
    }
    return frames;
}

std::optional<std::string> fallbackDisplayID() {
    if (const QScreen* primary = QGuiApplication::primaryScreen()) return screenDisplayID(*primary);
    const auto screens = QGuiApplication::screens();
    // With no screen at all there is no ID, and the caller has to cope with that.
    if (screens.isEmpty()) return std::nullopt;
    return screenDisplayID(*screens.first());
}

}  // namespace dovra
