#include "shell/MenuBarIcon.hpp"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QRectF>

#include <array>

namespace dovra {

namespace {

const QColor kBadge(0x2f, 0x6f, 0xd6);
const QColor kRecording(0xd6, 0x3a, 0x2f);
const QColor kMark(Qt::white);

// Bar heights of the waveform, as parts of the drawing area's height.
constexpr std::array<double, 5> kBars{0.35, 0.7, 1.0, 0.6, 0.3};

void drawWaveform(QPainter& p, const QRectF& area) {
    const double slot = area.width() / kBars.size();
    const double barWidth = slot * 0.55;
    p.setPen(Qt::NoPen);
    p.setBrush(kMark);
    for (std::size_t i = 0; i < kBars.size(); ++i) {
        const double h = area.height() * kBars[i];
        const QRectF bar(area.left() + slot * i + (slot - barWidth) / 2, area.center().y() - h / 2,
                         barWidth, h);
        p.drawRoundedRect(bar, barWidth / 2, barWidth / 2);
    }
}

void drawEllipsis(QPainter& p, const QRectF& area) {
    const double d = area.width() / 5;
    p.setPen(Qt::NoPen);
    p.setBrush(kMark);
    for (int i = 0; i < 3; ++i) {
        const double cx = area.left() + area.width() * (i + 1) / 4.0;
        p.drawEllipse(QRectF(cx - d / 2, area.center().y() - d / 2, d, d));
    }
}

QPixmap draw(const std::string& symbol, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF full(0, 0, size, size);
    const QRectF inner = full.adjusted(size * 0.22, size * 0.22, -size * 0.22, -size * 0.22);
    p.setPen(Qt::NoPen);
    if (symbol == "waveform.circle.fill") {
        p.setBrush(kRecording);
        p.drawEllipse(full.adjusted(0.5, 0.5, -0.5, -0.5));
        drawWaveform(p, inner);
    } else if (symbol == "ellipsis.circle") {
        p.setBrush(kBadge);
        p.drawEllipse(full.adjusted(0.5, 0.5, -0.5, -0.5));
        drawEllipsis(p, inner);
    } else {
        // A badge behind the bars keeps the mark visible on light and dark panels alike.
        p.setBrush(kBadge);
        p.drawRoundedRect(full.adjusted(0.5, 0.5, -0.5, -0.5), size * 0.2, size * 0.2);
        drawWaveform(p, inner);
    }
    return pixmap;
}

}  // namespace

QIcon MenuBarIcon::icon(const std::string& symbol) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        icon.addPixmap(draw(symbol, size));
    }
    return icon;
}

}  // namespace dovra
