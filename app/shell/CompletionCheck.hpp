#pragma once

#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace dovra {

// The green check mark drawn when a dictation's text has arrived. It draws itself once when
// first shown (at once when the desktop asks for reduced motion) and reports the end of the
// drawing once: at the animation's end (the next turn with reduced motion) or after the
// fallback, whichever comes first.
class CompletionCheck : public QWidget {
public:
    static constexpr int kDrawMs = 120;
    static constexpr int kFallbackMs = 160;
    static constexpr int kSide = 28;

    explicit CompletionCheck(std::function<void()> onDrawn, QWidget* parent = nullptr);

    double amount() const { return amount_; }
    bool reported() const { return reported_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void draw();
    void report();

    std::function<void()> onDrawn_;
    double amount_ = 0;
    bool reported_ = false;
    QVariantAnimation* animation_;
};

}  // namespace dovra
