#pragma once

#include <QWidget>

#include "foundation/Subscription.hpp"
#include "model/AppModel.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace dovra {

class Clock;
class LevelMeter;
class LiveTextView;
class ProcessingBar;

// The recording panel's mode flags, which decide the bar's layout, and the action of its text
// strip.
struct LivePanelState {
    bool live = false;        // the live-text window
    bool textHidden = false;  // in the live window, the text collapsed
    bool wide = false;        // in the compact mode, the wide bar
    std::function<void()> toggle = [] {};
};

// The content of the recording panel: what the app model's `bar` shows (level, elapsed time,
// progress, the completion check, a message) with the controls that belong to it, and in the
// live window the text recognised so far above them. It only draws and forwards presses; the
// app model and the engine decide everything.
class RecordingBar : public QWidget {
public:
    enum class Control {
        pause,
        meter,
        elapsed,
        spacer,
        stop,
        cancel,
        busy,
        processing,
        icon,
        text,
        copy,
        paste,
        retry,
        restart,
        close,
    };

    static constexpr int kElapsedIntervalMs = 500;

    RecordingBar(std::shared_ptr<AppModel> model, std::shared_ptr<const Clock> clock,
                 const LivePanelState& panel, QWidget* parent = nullptr);
    ~RecordingBar() override;

    // What of the model decides the controls.
    struct BarView {
        AppModel::Bar::Kind kind = AppModel::Bar::Kind::hidden;
        bool canPause = false;
        bool polishingSelection = false;
        bool hasOffer = false;
        bool canRetry = false;
        bool canRestart = false;
        static BarView of(const AppModel& model);
    };
    // The controls of a bar, left to right.
    static std::vector<Control> controls(const BarView& view);
    // "%d:%02d" of whole minutes and seconds, minutes not folded into hours; a negative or
    // non-finite time reads 0:00.
    static std::string elapsedText(double seconds);

    // The engine's recorded time now, as elapsedText.
    std::string timerText() const;
    // Pause or resume a recording that can pause; nothing otherwise.
    void togglePause();
    // The message's close: the engine's failure dismissed, then the bar hidden.
    void close();

    // Re-reads the model; the panel calls it when its flags change too.
    void refresh();

    // What is on screen, for the panel and its tests.
    const std::vector<Control>& shownControls() const { return shown_; }
    QWidget* control(Control which) const;
    LevelMeter* meter() const { return meter_; }
    ProcessingBar* processingBar() const { return processing_; }
    LiveTextView* liveTextView() const { return liveText_; }
    QWidget* textStrip() const;
    bool elapsedTimerActive() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class TextStrip;
    class MessageText;

    void layOut(const std::vector<Control>& controls);
    void applyPanelLayout();
    void updateTimer();
    void updateElapsed();
    QToolButton* symbolButton(const char* symbol, bool faint);

    std::weak_ptr<AppModel> model_;
    std::shared_ptr<const Clock> clock_;
    const LivePanelState& panel_;
    Subscription changes_;

    QVBoxLayout* column_;
    TextStrip* strip_;
    QWidget* textHost_;
    LiveTextView* liveText_;
    QWidget* rowHost_;
    QHBoxLayout* row_;

    QToolButton* pause_;
    LevelMeter* meter_;
    QLabel* elapsed_;
    QToolButton* stop_;
    QToolButton* cancel_;
    QProgressBar* busy_;
    ProcessingBar* processing_;
    QLabel* icon_;
    MessageText* text_;
    QPushButton* copy_;
    QPushButton* paste_;
    QPushButton* retry_;
    QPushButton* restart_;
    QToolButton* close_;
    QTimer* elapsedTimer_;

    std::vector<Control> shown_;
    bool laidOutLive_ = false;
    bool laidOutWide_ = false;
    bool laidOutTextHidden_ = false;
    bool laidOut_ = false;
    bool pausedShown_ = false;
    std::string messageShown_;
    bool errorShown_ = false;
};

}  // namespace dovra
