#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QHBoxLayout;
class QLabel;
class QVariantAnimation;

namespace dovra {

class CompletionCheck;

// The processing track: "processing" and a thin bar that fills with the progress; once
// finished, the bar fills green and a check mark replaces the text. For assistive technology
// the row is one element, "processing", whose value is the percentage.
class ProcessingBar : public QWidget {
public:
    static constexpr int kTrackHeight = 6;
    static constexpr double kMinimumFill = 6;
    static constexpr int kFillMs = 200;

    explicit ProcessingBar(QWidget* parent = nullptr);

    // `onCheckDrawn` is called once per check, when it has been drawn (finished only).
    void set(double progress, bool finished, bool compact, std::function<void()> onCheckDrawn);

    double progress() const { return progress_; }
    bool finished() const { return finished_; }
    CompletionCheck* check() const { return check_; }

    // min(max(progress, 0), 1) × 100, to the nearest whole number with halves away from zero;
    // not-a-number reads 0.
    static int percent(double progress);
    // The percentage as read to assistive technology: "13%".
    static std::string percentText(double progress);
    // The fill's width on a track `width` wide: at least 6 so the start always shows.
    static double fillWidth(double progress, double width);
    // The fill as drawn this moment.
    double shownProgress() const { return shown_; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    class Track;
    friend class Track;

    double progress_ = 0;
    double shown_ = 0;
    bool finished_ = false;
    std::function<void()> onCheckDrawn_;
    QHBoxLayout* row_;
    QLabel* label_;
    Track* track_;
    CompletionCheck* check_ = nullptr;
    QVariantAnimation* fill_;
};

}  // namespace dovra
