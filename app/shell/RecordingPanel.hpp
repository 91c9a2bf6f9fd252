#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "foundation/TimerHandle.hpp"

class QPropertyAnimation;

namespace dovra {

class Clock;
class AppModel;
class MainQueue;
class RecordingBar;
class UserDefaults;
struct LivePanelState;

// The floating window that shows the recording bar above every other window, on every
// desktop, without ever taking the keyboard from the field being dictated into: a frameless
// tool window that does not accept the focus and is shown without activation, so clicking its
// buttons leaves the user's field focused. It is dragged by its background; the live-text
// window resizes through its own grips (a window manager's frame would take the focus). It
// remembers the live window's size and its own place on each display in the user defaults.
// Main thread only.
class RecordingPanel : public QWidget {
public:
    struct Dependencies {
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<MainQueue> queue;
        std::shared_ptr<UserDefaults> defaults;
    };

    static constexpr double kCompactWidth = 264;
    static constexpr double kCompactHeight = 44;
    static constexpr double kWideWidth = 460;
    static constexpr double kWideHeight = 64;
    static constexpr double kLiveWidth = 440;
    static constexpr double kLiveHeight = 220;
    static constexpr double kCollapsedHeight = 76;
    static constexpr double kLiveMinimumWidth = 300;
    static constexpr double kLiveMinimumHeight = 120;
    static constexpr int kFadeInMs = 120;
    static constexpr int kFadeOutMs = 100;
    static constexpr int kResizeMs = 160;
    static constexpr double kSaveDelay = 0.4;
    static constexpr const char* kLiveSizeKey = "livePanelSize";
    static constexpr const char* kPlacementKey = "recordingPanelPlacement";

    RecordingPanel(std::shared_ptr<AppModel> model, Dependencies dependencies);
    ~RecordingPanel() override;

    // The one panel of the program, made the first time the bar is shown.
    struct Holder {
        std::unique_ptr<RecordingPanel> panel;
    };
    // Makes the model's bar show and hide through the holder's panel; once the holder is gone
    // the model's calls do nothing.
    [[nodiscard]] static std::shared_ptr<Holder> attach(const std::shared_ptr<AppModel>& model,
                                                        Dependencies dependencies);

    // Shows the panel in the given mode (wide counts only when not live); restores the saved
    // place only when it comes from hidden.
    void show(bool live, bool wide);
    // Fades the panel out and hides it.
    void hide();

    void applyMode();
    void place();
    // Resizes keeping the bottom edge, and the horizontal centre when `recenter` and visible.
    void resize(bool recenter, double width, double height);
    using QWidget::resize;
    void toggleText();
    void saveLiveSize();
    void scheduleSavePlacement();
    void savePlacement();
    void fadeIn(bool still);
    void fadeOut();

    int visibilityRevision() const { return visibilityRevision_; }
    bool live() const;
    bool wide() const;
    const LivePanelState& state() const { return *state_; }
    RecordingBar* bar() const { return bar_; }
    // Whether a fade or a resize is running.
    bool isAnimating() const;
    // The minimum size the live window's grips keep.
    QSize minimumPanelSize() const { return minimumSize_; }

    // "livePanelSize": "{w, h}". A size counts only at 300 × 120 or more.
    static std::optional<QSizeF> parseSize(const std::string& text);
    static std::string sizeText(QSizeF size);
    std::optional<QSizeF> savedLiveSize() const;

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    class Grip;
    friend class Grip;

    void setFrame(const QRect& frame, bool animated);
    // Hides at once, at full opacity for the next show.
    void orderOut();
    void placeGrips();

    std::weak_ptr<AppModel> model_;
    const Dependencies dependencies_;
    std::unique_ptr<LivePanelState> state_;
    RecordingBar* bar_;
    int visibilityRevision_ = 0;
    QSize minimumSize_;
    TimerHandle moveWork_;
    QPropertyAnimation* opacity_;
    QPropertyAnimation* geometry_;
    std::vector<Grip*> grips_;
    std::optional<QPoint> dragOffset_;
    // Closures that come back through the clock or the queue check this before touching us.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace dovra
