#pragma once

#include "foundation/Subscription.hpp"
#include "usagestats/UsageScreenModel.hpp"

#include <QScrollArea>

#include <memory>

class QAbstractButton;
class QButtonGroup;
class QToolButton;
class QVBoxLayout;

namespace dovra {

class UsageChartView;
class UsageSectionView;
class SegmentedPicker;

// The usage screen: the title with its info button, the period segments, the navigator, then
// the loading or failed row, or the totals, the chart, the selected bar's local entries, the
// breakdowns and the insights. Redrawn from the model on each change notice; shown and hidden
// it starts and stops the model's load; back in the foreground it tells the model. Titled
// "usage.title". Main thread only.
class UsageScreenView final : public QScrollArea {
public:
    explicit UsageScreenView(std::shared_ptr<UsageScreenModel> screen, QWidget* parent = nullptr);
    ~UsageScreenView() override;

    const std::shared_ptr<UsageScreenModel>& screen() const { return screen_; }
    UsageChartView* chart() const { return chart_; }
    // Dark when the window colour is darker than the text colour.
    bool isDark() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The sections' widgets, made when first needed and then kept: a new answer changes their
    // texts, values and colours and shows or hides them.
    struct Sections;

    void refresh();
    void showTop(const UsageHistoryData* data);
    void showBelow(const UsageHistoryData* data);
    void showLocal();

    std::shared_ptr<UsageScreenModel> screen_;
    Subscription changes_;
    SegmentedPicker* periods_ = nullptr;
    QToolButton* prev_ = nullptr;
    QToolButton* next_ = nullptr;
    UsageSectionView* title_ = nullptr;
    QWidget* top_ = nullptr;
    QVBoxLayout* topLayout_ = nullptr;
    QWidget* chartBox_ = nullptr;
    UsageSectionView* caption_ = nullptr;
    UsageChartView* chart_ = nullptr;
    QWidget* below_ = nullptr;
    QVBoxLayout* belowLayout_ = nullptr;
    std::unique_ptr<Sections> sections_;
};

}  // namespace dovra
