#pragma once

#include "usagestats/UsageScreenModel.hpp"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRectF>
#include <QStaticText>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace dovra {

// The usage chart, painted by hand: one band per bar of the screen's period, the bars in their
// roles' colours, the bottom labels, the dashed line at the scale's top and the empty note.
// A click maps its x to a band and taps that bar; with focus the arrow keys move the
// selection. To accessibility it is a chart with one child per bar and increase and decrease
// actions. Main thread only.
class UsageChartView final : public QWidget {
public:
    static constexpr int kHeight = 180;
    static constexpr int kLabelHeight = 18;
    static constexpr int kLeading = 44;
    static constexpr double kCornerRadius = 3;

    explicit UsageChartView(std::shared_ptr<UsageScreenModel> screen, QWidget* parent = nullptr);

    const std::shared_ptr<UsageScreenModel>& screen() const { return screen_; }
    // Where the bars stand, in the widget's coordinates.
    QRectF plotRect() const;
    // The band of bar i of n.
    QRectF band(std::int64_t i, std::int64_t n) const;
    // The bar's drawn rectangle.
    QRectF barRect(std::int64_t i) const;
    // The colours: the light or dark table, the secondary colour for the empty role.
    static QColor roleColor(UsageScreenModel::BarRole role, bool dark, const QColor& secondary);
    // The screen's chart as it is drawn now.
    const UsageScreenModel::Chart& drawnChart() const { return drawn().chart; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The chart with its texts, made again only when the screen changed or the hour moved on:
    // a paint, a bar's rectangle and a screen reader's questions all read it.
    struct Drawn {
        std::uint64_t revision = 0;
        std::optional<std::int64_t> current;
        UsageScreenModel::Chart chart;
        std::vector<QString> axisTexts;  // beside chart.axisIds
        QString topText;
    };
    const Drawn& drawn() const;
    // A bar's rectangle on whole pixels.
    static QRect snapped(const QRectF& bar);
    // The rounded top and bottom of a bar of `width` in `color`, one above the other, each
    // kCornerRadius high: drawing a rounded path for each bar at each paint cost as much as
    // all the rest of the chart, while the ends are the same for every bar of a colour.
    const QImage& barEnds(const QColor& color, int width, qreal ratio) const;
    // A label laid out in `font`, kept: the same day numbers, hours and weekdays come back
    // from period to period.
    const QStaticText& laidOut(const QString& text, const QFont& font) const;
    QRectF barRect(const UsageScreenModel::Chart& chart, std::int64_t i) const;
    bool dark() const;

    std::shared_ptr<UsageScreenModel> screen_;
    mutable std::optional<Drawn> drawn_;
    struct BarEnds {
        QColor color;
        int width = 0;
        qreal ratio = 1;
        QImage image;
    };
    mutable std::vector<BarEnds> barEnds_;
    mutable std::deque<std::pair<QString, QStaticText>> labels_;
    mutable QFont labelFont_;
};

}  // namespace dovra
