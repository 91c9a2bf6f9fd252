#pragma once

#include "foundation/Subscription.hpp"
#include "stores/HistoryEntry.hpp"

#include <QFont>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QAbstractButton;
class QLabel;
class QMenu;
class QToolButton;

namespace dovra {

class DictationAudioPlayer;

// One history entry in the list: the delivered text or, on request, what the service heard;
// its date and kind; play, speed, copy, share, export and delete, in the bar and in the
// context menu; and a failed playback of this entry. The audio controls and the export exist
// only for an entry with archived audio. Every row of a list shares the list's player.
//
// The list builds rows only for what is on screen; what a row's user chose (the version shown,
// the copy done) lives in the list's `State`, so it outlasts the widget while the entry keeps
// its id. Main thread only.
class HistoryRow final : public QWidget {
public:
    struct State {
        bool showOriginal = false;
        bool copied = false;
    };

    struct Actions {
        std::function<void()> play;
        std::function<void()> exportAudio;
        std::function<void()> remove;
        // The row's height may have changed (a version picked, a failure shown).
        std::function<void()> resized;
    };

    // The heights a row is made of, measured once per list from a row's own widgets, so the
    // list knows the height of rows it has not built.
    struct Metrics {
        int pickerHeight = 0;
        int barHeight = 0;
        int failedHeight = 0;
        int horizontalMargins = 0;
        QFont textFont;
        int height(const HistoryEntry& entry, const State& state, bool failedShown,
                   int width) const;
        int textHeight(const QString& text, int width) const;
    };
    static constexpr int kVerticalPadding = 4;
    static constexpr int kSpacing = 6;
    static constexpr int kBarSpacing = 14;
    static constexpr int kMaxLines = 6;

    HistoryRow(HistoryEntry entry, bool hasAudio, std::shared_ptr<DictationAudioPlayer> player,
               std::shared_ptr<State> state, Actions actions, QWidget* parent = nullptr);
    ~HistoryRow() override;
    HistoryRow(const HistoryRow&) = delete;
    HistoryRow& operator=(const HistoryRow&) = delete;

    // Measures a row of `parent`'s style and fonts.
    static Metrics measure(QWidget* parent);

    const HistoryEntry& entry() const { return entry_; }
    bool hasAudio() const { return hasAudio_; }
    // Whether this row shows that its playback failed.
    bool failedShown() const;
    // The highlight after a jump.
    void setTint(bool on);
    bool tinted() const { return tint_; }
    // Gives the text its height from the list's metrics.
    void setTextHeight(int height);

    void copyShownText();
    QMenu* makeContextMenu();

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void build();
    void render();
    void pickVersion(bool original);

    HistoryEntry entry_;
    bool hasAudio_;
    std::shared_ptr<DictationAudioPlayer> player_;
    std::shared_ptr<State> state_;
    Actions actions_;
    bool tint_ = false;

    QWidget* picker_ = nullptr;
    QAbstractButton* result_ = nullptr;
    QAbstractButton* original_ = nullptr;
    QLabel* text_ = nullptr;
    QLabel* date_ = nullptr;
    QToolButton* play_ = nullptr;
    QToolButton* speed_ = nullptr;
    QMenu* speedMenu_ = nullptr;
    QToolButton* copy_ = nullptr;
    QToolButton* share_ = nullptr;
    QToolButton* export_ = nullptr;
    QToolButton* delete_ = nullptr;
    QLabel* failed_ = nullptr;
    std::vector<Subscription> watching_;
};

}  // namespace dovra
