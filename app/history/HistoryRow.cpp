/*
 * Lays out one history entry as a widget, keeps it in step with the shared State and the player,
 * and works out the height such a widget needs without building it. The constructor creates the
 * children once in build(); after that render() writes the current state into them, whether a
 * click or a player change caused it. Playing, exporting and removing leave the row through the
 * Actions callbacks, while copying, the mail draft and the speed are handled here. Metrics::height
 * adds up the same parts and spacings that build() lays out, so a change to one needs the matching
 * change to the other.
 */
#include "history/HistoryRow.hpp"

#include "desktop/WebPage.hpp"
#include "history/HistoryRowTexts.hpp"
#include "stores/DictationAudioPlayer.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"
#include "usage/UsageFeature.hpp"
#include "usage/UsageLabels.hpp"

#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace dovra {
namespace {

// measure() doubles this into horizontalMargins, so the layout's side margins and the wrapping
// width used for heights stay in agreement.
constexpr int kMargin = 8;
constexpr double kTintOpacity = 0.14;

QFont captionFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

}  // namespace

// --- metrics ------------------------------------------------------------------------------------

int HistoryRow::Metrics::textHeight(const QString& text, int width) const {
    const QFontMetrics metrics(textFont);
    const int lines = metrics.lineSpacing();
    // The height given here is practically unlimited, so only the wrapping at `width` decides the
    // result; a width of zero or less is raised to 1.
    const QRect bounds = metrics.boundingRect(QRect(0, 0, std::max(width, 1), INT_MAX / 2),
                                              Qt::TextWordWrap | Qt::AlignLeft, text);
    // Empty text still takes one line and long text stops at kMaxLines: with a line spacing of 16,
    // ten lines measure 160 and are cut to 96.
    return std::clamp(bounds.height(), lines, lines * kMaxLines);
}

// Optional parts bring their own spacing, because a hidden widget takes neither room nor spacing
// in the column. With a picker of 24, one text line of 16, a bar of 20 and a failure line of 14,
// all shown, the sum is 8 + 30 + 16 + 26 + 20 = 100.
int HistoryRow::Metrics::height(const HistoryEntry& entry, const State& state, bool failedShown,
                                int width) const {
    int height = 2 * kVerticalPadding;
    if (entry.heardTextDiffers()) height += pickerHeight + kSpacing;
    height += textHeight(QString::fromStdString(shownText(entry, state.showOriginal)),
                         width - horizontalMargins);
    height += kSpacing + barHeight;
    if (failedShown) height += kSpacing + failedHeight;
    return height;
}

// Builds a throwaway row and reads its size hints. The row has audio because play_ and speed_ stay
// null without it and are dereferenced below; the null player means no subscriptions and a
// render() that leaves the audio controls as built.
HistoryRow::Metrics HistoryRow::measure(QWidget* parent) {
    HistoryEntry sample("sample", "sample", Date{0}, "dictation", std::string("heard"));
    HistoryRow row(sample, true, nullptr, std::make_shared<State>(), {}, parent);
    row.hide();
    Metrics metrics;
    metrics.pickerHeight = row.picker_->sizeHint().height();
    // The bar is as high as its tallest item: a date of 15 beside buttons of 24 gives 24.
    int bar = row.date_->sizeHint().height();
    for (QWidget* item : {static_cast<QWidget*>(row.play_), static_cast<QWidget*>(row.speed_),
                          static_cast<QWidget*>(row.copy_), static_cast<QWidget*>(row.delete_)}) {
        bar = std::max(bar, item->sizeHint().height());
    }
    metrics.barHeight = bar;
    metrics.failedHeight = row.failed_->sizeHint().height();
    metrics.horizontalMargins = 2 * kMargin;
    metrics.textFont = row.text_->font();
    return metrics;
}

// --- the row ------------------------------------------------------------------------------------

HistoryRow::HistoryRow(HistoryEntry entry, bool hasAudio,
                       std::shared_ptr<DictationAudioPlayer> player, std::shared_ptr<State> state,
                       Actions actions, QWidget* parent)
    : QWidget(parent),
      entry_(std::move(entry)),
      hasAudio_(hasAudio),
      player_(std::move(player)),
      state_(std::move(state)),
      actions_(std::move(actions)) {
    // This has to come first, since render(), called below and by the subscriptions, dereferences
    // the widgets without null checks.
    build();
    if (player_ && hasAudio_) {
        // The player is shared, so a change made through another row matters here too: when
        // another entry starts, playingID stops matching this one and render() turns the stop
        // button back into play.
        auto redraw = [this](const auto&) { render(); };
        watching_.push_back(player_->playingID().subscribe(redraw));
        watching_.push_back(player_->lastRequestedID().subscribe(redraw));
        watching_.push_back(player_->failed().subscribe(redraw));
        watching_.push_back(player_->rate().subscribe(redraw));
    }
    render();
}

HistoryRow::~HistoryRow() = default;

void HistoryRow::build() {
    setObjectName(QStringLiteral("history.row"));
    setAccessibleName(QString::fromStdString(entry_.text).left(80));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kMargin, kVerticalPadding, kMargin, kVerticalPadding);
    column->setSpacing(kSpacing);

    picker_ = new QWidget(this);
    ScreenSymbol::name(picker_, "history.version", veltanText("history.version"));
    auto* segments = new QHBoxLayout(picker_);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    auto* group = new QButtonGroup(picker_);
    // The key serves as name and as text key for the segment. The button group is exclusive by
    // default, so checking one version unchecks the other.
    auto segment = [&](const char* key) {
        auto* button = new QToolButton(picker_);
        ScreenSymbol::name(button, key, veltanText(key));
        button->setText(veltanText(key));
        button->setCheckable(true);
        group->addButton(button);
        segments->addWidget(button);
        return button;
    };
    result_ = segment("history.result");
    original_ = segment("history.original");
    segments->addStretch(1);
    // Connected to clicked, which setChecked() does not emit, so render() can set the segments
    // without coming back into pickVersion().
    QObject::connect(result_, &QAbstractButton::clicked, this, [this] { pickVersion(false); });
    QObject::connect(original_, &QAbstractButton::clicked, this, [this] { pickVersion(true); });
    column->addWidget(picker_);
    // The picker is built even when there is nothing to choose and merely hidden, so render() can
    // set both segments unconditionally.
    picker_->setVisible(entry_.heardTextDiffers());

    text_ = ScreenSymbol::plainText(QString(), this);
    text_->setObjectName(QStringLiteral("history.text"));
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(text_);

    auto* bar = new QHBoxLayout();
    bar->setSpacing(kBarSpacing);
    date_ = new QLabel(this);
    date_->setObjectName(QStringLiteral("history.date"));
    date_->setTextFormat(Qt::PlainText);
    date_->setFont(captionFont(font()));
    date_->setForegroundRole(QPalette::PlaceholderText);
    std::string dateText = historyEntryDateStyle(entry_.createdAt);
    const std::string feature = usageFeatureLabel(UsageFeature::forHistoryKind(entry_.source));
    // A kind without a label leaves the date alone, with no dangling dot.
    if (!feature.empty()) dateText += "  \u00B7  " + feature;
    date_->setText(QString::fromStdString(dateText));
    bar->addWidget(date_);

    // Without audio, play_, speed_, speedMenu_ and export_ stay null; code that touches them has
    // to test hasAudio_ first.
    if (hasAudio_) {
        play_ = ScreenSymbol::iconButton("history.audio.play", veltanText("history.audio.play"),
                                         "play.circle", this);
        QObject::connect(play_, &QToolButton::clicked, this, [this] {
            // Callbacks may be empty, as in the row measure() builds, and calling an empty
            // std::function would throw.
            if (actions_.play) actions_.play();
        });
        bar->addWidget(play_);
        speed_ = new QToolButton(this);
        ScreenSymbol::name(speed_, "history.audio.speed", veltanText("history.audio.speed"));
        speed_->setAutoRaise(true);
        speed_->setPopupMode(QToolButton::InstantPopup);
        speed_->setFont(captionFont(font()));
        speedMenu_ = new QMenu(speed_);
        speedMenu_->setTitle(veltanText("history.audio.speed"));
        auto* rates = new QActionGroup(speedMenu_);
        for (float rate : DictationAudioPlayer::rates) {
            QAction* choice = speedMenu_->addAction(QString::fromStdString(rateLabel(rate)));
            choice->setCheckable(true);
            // The rate travels with the action so that render() can find the one to check.
            choice->setData(rate);
            rates->addAction(choice);
            QObject::connect(choice, &QAction::triggered, this, [this, rate] {
                // Sets the rate of the shared player, not of this row alone; label and check mark
                // are refreshed by render() when rate() reports the change.
                if (player_) player_->setRate(rate);
            });
        }
        speed_->setMenu(speedMenu_);
        bar->addWidget(speed_);
    }
    bar->addStretch(1);
    copy_ = ScreenSymbol::iconButton("action.copy", defaultText("action.copy"), "doc.on.doc", this);
    QObject::connect(copy_, &QToolButton::clicked, this, [this] {
        copyShownText();
        // The mark stays until another version is picked, so a second click copies again without a
        // redraw. The context menu's copy calls copyShownText() directly and leaves the mark as it
        // is.
        if (!state_->copied) {
            state_->copied = true;
            render();
        }
    });
    bar->addWidget(copy_);
    share_ = ScreenSymbol::iconButton("action.share", defaultText("action.share"),
                                      "square.and.arrow.up", this);
    // The version is looked up at the click, so the draft gets the text shown at that moment.
    QObject::connect(share_, &QToolButton::clicked, this,
                     [this] { openMailDraft(shownText(entry_, state_->showOriginal)); });
    bar->addWidget(share_);
    if (hasAudio_) {
        export_ =
            ScreenSymbol::iconButton("history.audio.export", veltanText("history.audio.export"),
                                     "waveform.badge.arrow.down", this);
        QObject::connect(export_, &QToolButton::clicked, this, [this] {
            if (actions_.exportAudio) actions_.exportAudio();
        });
        bar->addWidget(export_);
    }
    delete_ =
        ScreenSymbol::iconButton("action.delete", defaultText("action.delete"), "trash", this);
    QObject::connect(delete_, &QToolButton::clicked, this, [this] {
        if (actions_.remove) actions_.remove();
    });
    bar->addWidget(delete_);
    column->addLayout(bar);

    failed_ = new QLabel(veltanText("history.audio.failed"), this);
    failed_->setObjectName(QStringLiteral("history.audio.failed"));
    failed_->setTextFormat(Qt::PlainText);
    failed_->setFont(captionFont(font()));
    failed_->setStyleSheet(QStringLiteral("color: %1").arg(textstyle::warningColor().name()));
    column->addWidget(failed_);
    // An explicit hide keeps the label from appearing along with the row when the row is shown.
    failed_->hide();
}

// failed() belongs to the player as a whole; lastRequestedID ties it to one entry. If "a" fails,
// only the row of "a" shows it, and a later request for "b" takes it away there.
bool HistoryRow::failedShown() const {
    return hasAudio_ && player_ && player_->failed().value() &&
           player_->lastRequestedID().value() == entry_.id;
}

void HistoryRow::render() {
    const QString shown = QString::fromStdString(shownText(entry_, state_->showOriginal));
    if (text_->text() != shown) text_->setText(shown);
    result_->setChecked(!state_->showOriginal);
    original_->setChecked(state_->showOriginal);

    const char* copyKey = state_->copied ? "action.copied" : "action.copy";
    // The object name doubles as the record of what the button shows now, so name, tooltip and
    // symbol are replaced only when the state flips, not on every player change.
    if (copy_->objectName() != QLatin1String(copyKey)) {
        const QString text = defaultText(copyKey);
        ScreenSymbol::name(copy_, copyKey, text);
        copy_->setToolTip(text);
        ScreenSymbol::setSymbol(copy_, state_->copied ? "checkmark" : "doc.on.doc");
    }

    if (hasAudio_ && player_) {
        const bool playing = player_->playingID().value() == entry_.id;
        const char* playKey = playing ? "history.audio.stop" : "history.audio.play";
        if (play_->objectName() != QLatin1String(playKey)) {
            const QString text = veltanText(playKey);
            ScreenSymbol::name(play_, playKey, text);
            play_->setToolTip(text);
            ScreenSymbol::setSymbol(play_, playing ? "stop.circle" : "play.circle");
        }
        speed_->setVisible(playing);
        const float rate = player_->rate().value();
        speed_->setText(QString::fromStdString(rateLabel(rate)));
        for (QAction* choice : speedMenu_->actions()) {
            // Comparing floats exactly works for a rate picked in this menu, as both sides then
            // hold the same value. setChecked() does not emit triggered, so this never calls
            // setRate() again.
            choice->setChecked(choice->data().toFloat() == rate);
        }
        const bool failed = failedShown();
        // True when the label is in the wrong state: failed but hidden, or not failed but showing.
        // isHidden() tells the label's own setting, whereas isVisible() would also be false while
        // the row is off screen. Thus `resized` is called only on a real change.
        if (failed == failed_->isHidden()) {
            failed_->setVisible(failed);
            if (actions_.resized) actions_.resized();
        }
    }
}

void HistoryRow::pickVersion(bool original) {
    // Clicking the segment already chosen keeps the copied mark and causes no new layout.
    if (state_->showOriginal == original) return;
    state_->showOriginal = original;
    // The mark spoke of the version shown before; the other one has not been copied.
    state_->copied = false;
    render();
    // The two versions can wrap to different numbers of lines.
    if (actions_.resized) actions_.resized();
}

void HistoryRow::setTint(bool on) {
    if (tint_ == on) return;
    tint_ = on;
    update();
}

void HistoryRow::setTextHeight(int height) { text_->setFixedHeight(height); }

void HistoryRow::copyShownText() {
    auto* data = new QMimeData();
    data->setText(QString::fromStdString(shownText(entry_, state_->showOriginal)));
    // The clipboard takes ownership of `data`, so it must not be deleted here.
    QApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

// The menu is a child of the row and lives as long as it does unless the caller deletes it sooner.
QMenu* HistoryRow::makeContextMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("history.row.menu"));
    QAction* copy = menu->addAction(defaultText("action.copy"));
    copy->setObjectName(QStringLiteral("action.copy"));
    QObject::connect(copy, &QAction::triggered, this, [this] { copyShownText(); });
    if (hasAudio_) {
        QAction* exporting = menu->addAction(veltanText("history.audio.export"));
        exporting->setObjectName(QStringLiteral("history.audio.export"));
        QObject::connect(exporting, &QAction::triggered, this, [this] {
            if (actions_.exportAudio) actions_.exportAudio();
        });
    }
    QAction* remove = menu->addAction(defaultText("action.delete"));
    remove->setObjectName(QStringLiteral("action.delete"));
    QObject::connect(remove, &QAction::triggered, this, [this] {
        if (actions_.remove) actions_.remove();
    });
    return menu;
}

void HistoryRow::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    if (tint_) {
        QColor tint = palette().color(QPalette::Highlight);
        tint.setAlphaF(kTintOpacity);
        painter.fillRect(rect(), tint);
    }
    // The list's separator under every row.
    painter.setPen(palette().color(QPalette::Midlight));
    // The last pixel line inside the widget: a height of 50 draws at y = 49. It comes after the
    // tint so that the fill does not cover it.
    painter.drawLine(kMargin, height() - 1, width() - kMargin, height() - 1);
    QWidget::paintEvent(event);
}

void HistoryRow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeContextMenu();
    // popup() returns at once, so the menu has to delete itself on closing; otherwise one more
    // would pile up under the row with each right click.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

}  // namespace dovra
