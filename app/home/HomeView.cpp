/*
 * Builds the home screen once in the constructor, then keeps its texts and visible parts in step
 * with AppModel through refresh. That runs at the end of construction, on model notices while the
 * screen is visible, on showing, and when setUsage brings another account. The time saved takes a
 * longer path: refresh starts readTimeSaved, the pool does the reading, and the result returns
 * through the main queue to showTimeSaved. Each read has a number, so a late result cannot replace
 * a newer one. The links push further screens onto the NavigationStack found from this view, and
 * do nothing when there is none.
 */
#include "home/HomeView.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/Log.hpp"
#include "foundation/ThreadPool.hpp"
#include "help/HowToContent.hpp"
#include "model/AppModel.hpp"
#include "settings/ShortcutSettingsView.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/NavigationStack.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"
#include "usage/TimeSavedService.hpp"
#include "usagestats/UsageScreenModel.hpp"
#include "usagestats/UsageScreenView.hpp"
#include "usagestats/UsageSummary.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace dovra {

namespace {

constexpr double kLargeTitleScale = 2.0;
constexpr double kTitle2Scale = 1.35;

// A link that opens another screen in the stack: its text and a chevron at the trailing end.
QPushButton* link(const char* key, const QString& text, QWidget* parent) {
    QPushButton* button = ScreenSymbol::button(key, text, "chevron.right", parent);
    button->setFlat(true);
    button->setLayoutDirection(Qt::RightToLeft);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

HomeView::HomeView(std::shared_ptr<AppModel> model, QWidget* parent)
    : QScrollArea(parent), model_(std::move(model)) {
    setObjectName(QStringLiteral("mac.home"));
    setWindowTitle(veltanText("mac.home"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // The column, at most kMaxWidth wide, centred in the width there is.
    auto* page = new QWidget(this);
    auto* centring = new QHBoxLayout(page);
    centring->setContentsMargins(kInset, kInset, kInset, kInset);
    auto* column = new QWidget(page);
    column->setMaximumWidth(kMaxWidth);
    centring->addStretch();
    centring->addWidget(column, 1);
    centring->addStretch();
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSpacing);

    QLabel* name = textstyle::wrapping(defaultText("app.name"), kLargeTitleScale, true, column);
    name->setObjectName(QStringLiteral("app.name"));
    layout->addWidget(name);
    QLabel* message =
        textstyle::wrapping(veltanText("mac.home.message"), kTitle2Scale, false, column);
    message->setObjectName(QStringLiteral("mac.home.message"));
    layout->addWidget(message);

    auto* card = new textstyle::Card(QPalette::Base, 1.0, kCardRadius, column);
    card->setObjectName(QStringLiteral("mac.home.card"));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(kCardInset, kCardInset, kCardInset, kCardInset);
    cardLayout->setSpacing(kCardSpacing);
    // The hold key, with its explanation under it; gone while it is off.
    hold_ = new QWidget(card);
    auto* holdLayout = new QVBoxLayout(hold_);
    holdLayout->setContentsMargins(0, 0, 0, 0);
    holdLayout->setSpacing(4);
    holdLabel_ = ScreenSymbol::label("mac.home.hold", {}, "keyboard", hold_);
    textstyle::style(holdLabel_, kTitle2Scale, true);
    // refresh writes through this pointer with no null check, so the name looked up here must stay
    // the one ScreenSymbol::label gives the text inside the label.
    holdText_ = holdLabel_->findChild<QLabel*>(QStringLiteral("mac.home.hold.text"));
    holdLayout->addWidget(holdLabel_);
    holdNote_ =
        textstyle::secondary(veltanText("mac.shortcuts.hold"), textstyle::kHeadlineScale, hold_);
    holdNote_->setObjectName(QStringLiteral("mac.shortcuts.hold"));
    holdLayout->addWidget(holdNote_);
    cardLayout->addWidget(hold_);
    // The toggle shortcut.
    auto* toggleRow = new QHBoxLayout;
    QLabel* toggleLabel = ScreenSymbol::plainText(veltanText("mac.shortcuts.toggle"), card);
    toggleLabel->setObjectName(QStringLiteral("mac.shortcuts.toggle"));
    toggleRow->addWidget(toggleLabel);
    toggleRow->addStretch();
    toggle_ = ScreenSymbol::plainText({}, card);
    toggle_->setObjectName(QStringLiteral("mac.home.toggle"));
    textstyle::style(toggle_, textstyle::kHeadlineScale, true);
    toggleRow->addWidget(toggle_);
    cardLayout->addLayout(toggleRow);
    layout->addWidget(card);

    allowAccessibility_ = ScreenSymbol::button("menu.allow_accessibility",
                                               defaultText("menu.allow_accessibility"), {}, column);
    connect(allowAccessibility_, &QPushButton::clicked, this,
            [this] { model_->requestAccessibility(); });
    layout->addWidget(allowAccessibility_, 0, Qt::AlignLeft);

    shortcutError_ = textstyle::wrapping({}, textstyle::kHeadlineScale, false, column);
    shortcutError_->setObjectName(QStringLiteral("mac.shortcuts.error"));
    QPalette warning = shortcutError_->palette();
    warning.setColor(QPalette::WindowText, textstyle::warningColor());
    shortcutError_->setPalette(warning);
    layout->addWidget(shortcutError_);

    QPushButton* shortcuts = link("mac.shortcuts.title", veltanText("mac.shortcuts.title"), column);
    connect(shortcuts, &QPushButton::clicked, this, [this] { showShortcuts(); });
    // Absolute: the link lays out its chevron right to left, but stands at the leading edge.
    layout->addWidget(shortcuts, 0, Qt::AlignLeft | Qt::AlignAbsolute);
    QPushButton* howTo = link("help.howto", defaultText("help.howto"), column);
    connect(howTo, &QPushButton::clicked, this, [this] { showHowTo(); });
    layout->addWidget(howTo, 0, Qt::AlignLeft | Qt::AlignAbsolute);

    // The time saved, while the account has a summary, and the row that opens the usage screen.
    timeSaved_ = new QWidget(column);
    timeSaved_->setObjectName(QStringLiteral("usage.summary"));
    auto* summary = new QGridLayout(timeSaved_);
    summary->setContentsMargins(0, 0, 0, 0);
    summary->setHorizontalSpacing(16);
    // Adds one caption and an empty value label, and returns the value label for showTimeSaved to
    // fill. The object name comes from the key, so the first row's value is
    // "usage.time_saved.value".
    const auto summaryRow = [&](int row, const char* key) {
        QLabel* name = ScreenSymbol::plainText(veltanText(key), timeSaved_);
        summary->addWidget(name, row, 0);
        QLabel* value = ScreenSymbol::plainText({}, timeSaved_);
        value->setObjectName(QString(key) + ".value");
        textstyle::style(value, textstyle::kHeadlineScale, true);
        summary->addWidget(value, row, 1);
        return value;
    };
    savedValue_ = summaryRow(0, "usage.time_saved");
    dictatedValue_ = summaryRow(1, "usage.time_dictated");
    pending_ = textstyle::secondary(veltanText("usage.time_pending"), textstyle::kCaptionScale,
                                    timeSaved_);
    pending_->setObjectName(QStringLiteral("usage.time_pending"));
    summary->addWidget(pending_, 2, 0, 1, 2);
    // The empty third column takes the spare width, which keeps the values close to their captions
    // instead of spreading the two columns over the whole row.
    summary->setColumnStretch(2, 1);
    layout->addWidget(timeSaved_);
    usage_ = ScreenSymbol::button("usage.open", veltanText("usage.open"), "chart.bar", column);
    usage_->setFlat(true);
    usage_->setCursor(Qt::PointingHandCursor);
    connect(usage_, &QPushButton::clicked, this, [this] { showUsage(); });
    layout->addWidget(usage_, 0, Qt::AlignLeft);
    layout->addStretch();
    setWidget(page);

    // While recording the model changes with every microphone level; hidden, the screen
    // catches up when it is shown.
    changes_ = model_->observeChanges([this] {
        if (isVisible()) refresh();
    });
    // Notices tell only of later changes, so the first values are filled in here. There is no
    // account until setUsage is called, so this pass also hides the usage button and the time
    // saved.
    refresh();
}

// The observer captures a plain this. Ending it before the members are destroyed keeps a late
// notice from calling refresh on a view that is partly gone.
HomeView::~HomeView() { changes_.reset(); }

// The stack is looked up before anything is built, because the new screen has no parent: without a
// stack there would be nobody to hand it to.
void HomeView::showShortcuts() {
    NavigationStack* stack = NavigationStack::of(this);
    if (!stack) return;
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("mac.shortcuts.screen"));
    scroll->setWindowTitle(veltanText("mac.shortcuts.title"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(new ShortcutSettingsView(model_, scroll));
    stack->push(scroll);
}

void HomeView::showHowTo() {
    NavigationStack* stack = NavigationStack::of(this);
    if (!stack) return;
    stack->push(makeHowToContent(nullptr));
}

// Forgetting the revision makes refresh read again even if the history has not moved, since the
// old figures belong to the previous account. A null account takes the same path and ends with the
// time saved and the usage button hidden.
void HomeView::setUsage(std::shared_ptr<DovraAccount> account, ScreenContext context) {
    account_ = std::move(account);
    context_ = std::move(context);
    timeSavedRead_.reset();
    refresh();
}

void HomeView::readTimeSaved() {
    // The number goes up even when there is no service to read from, so a read still under way for
    // an earlier account is dropped. If read 3 is running when the account goes away, the counter
    // becomes 4 and the result of read 3 no longer matches.
    const std::uint64_t read = ++timeSavedReads_;
    const std::shared_ptr<TimeSavedService> service =
        account_ ? account_->timeSavedService() : nullptr;
    if (!service || !context_.pool || !context_.queue) {
        showTimeSaved(TimeSavedView{});
        return;
    }
    QPointer<HomeView> self(this);
    // The job holds the service and the queue itself, so it needs nothing from the view while it
    // runs on a pool thread. The view is only looked at in the posted closure, back on the queue.
    context_.pool->spawn([service, queue = context_.queue, self, read](std::stop_token) {
        TimeSavedView saved;
        try {
            saved = service->view();
        } catch (const std::exception&) {
            // After a failure the default view is still posted, the same value that is shown when
            // there is no service. Nothing is retried until the revision changes, the screen is
            // shown again or setUsage is called.
            log::warn("home: the time saved was not read: {}", log::currentFailure());
        }
        queue->post([self, read, saved] {
            // Only the newest read is shown, and only while the screen stands.
            if (self && self->timeSavedReads_ == read) self->showTimeSaved(saved);
        });
    });
}

void HomeView::showTimeSaved(const TimeSavedView& saved) {
    // Visibility is settled before the early return, so an unavailable result hides the whole
    // block. The labels then keep their old texts, which are overwritten before the block is next
    // used.
    timeSaved_->setVisible(account_ && context_.queue && saved.available);
    if (!saved.available) return;
    savedValue_->setText(QString::fromStdString(usageDurationText(saved.savedSeconds)));
    dictatedValue_->setText(QString::fromStdString(usageDurationText(saved.voiceSeconds)));
    pending_->setVisible(saved.isStale);
}

void HomeView::showUsage() {
    NavigationStack* stack = NavigationStack::of(this);
    // The same condition that shows the usage button is checked again here, as this method is
    // public and can be called while the button is hidden.
    if (!stack || !account_ || !context_.queue) return;
    UsageScreenModel::Options options;
    options.openHistory = NavigationStack::openHistoryFor(this);
    stack->push(
        new UsageScreenView(UsageScreenModel::create(account_, context_, std::move(options))));
}

void HomeView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // Another device's sync may have changed the time saved while the screen was hidden.
    timeSavedRead_.reset();
    refresh();
}

void HomeView::refresh() {
    const bool signedIn = account_ && context_.queue;
    usage_->setVisible(signedIn);
    // The time saved is a sealed file: read in the pool, and only when a delivery may have
    // changed it (the model's notices come with every microphone level while recording).
    const std::int64_t revision = model_->historyRevision().value();
    if (!timeSavedRead_ || *timeSavedRead_ != revision) {
        // Noted before the read starts, so the notices that arrive while it runs do not start it
        // again. With revision 5 noted, further notices at 5 skip the read, and the first one that
        // finds 6 starts a new one.
        timeSavedRead_ = revision;
        readTimeSaved();
    }
    const AppModel& model = *model_;
    const HoldKeyChoice hold = model.holdChoice().value();
    hold_->setVisible(hold != HoldKeyChoice::off);
    const QString holdText = QString::fromStdString(label(hold));
    holdText_->setText(holdText);
    holdLabel_->setAccessibleName(holdText);
    const std::string_view glyph = glyphs(model.toggleChoice().value());
    // The glyphs come as a string_view, which need not end in a null character, so the length is
    // passed along.
    toggle_->setText(QString::fromUtf8(glyph.data(), static_cast<int>(glyph.size())));
    allowAccessibility_->setVisible(!model.accessibilityTrusted().value());
    const std::optional<std::string>& error = model.shortcutError().value();
    shortcutError_->setText(QString::fromStdString(error.value_or("")));
    shortcutError_->setVisible(error.has_value());
}

}  // namespace dovra
