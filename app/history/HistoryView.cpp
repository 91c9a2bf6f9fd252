/*
 * Draws the history screen from a HistoryListModel and sends the user's actions back to it. build
 * creates the fixed widgets once; after that a model change calls render, which updates the
 * banners, pending rows, entry list and dialogs from the model's current state. Buttons don't
 * change the widgets themselves: they call the model, and the result comes back through render.
 * Since render runs often, the costly or visible steps compare with what is already shown:
 * pendingDrawn_ for the pending rows, scrolled_ for jumps, and the dialog pointers and
 * exportShowing_ for open dialogs.
 */
#include "history/HistoryView.hpp"

#include "ui/ScreenPalette.hpp"

#include "dictation/DictationEngine.hpp"
#include "foundation/Clock.hpp"
#include "help/VeltanInfoButton.hpp"
#include "history/HistoryRowTexts.hpp"
#include "history/HistoryRowsView.hpp"
#include "stores/DictationAudioPlayer.hpp"
#include "stores/HistoryStore.hpp"
#include "ui/Confirmation.hpp"
#include "ui/FilePanel.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <utility>

namespace dovra {
namespace {

constexpr int kPendingRowSpacing = 10;

QLabel* heading(std::string_view key, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Set before the text, so that markup characters in it are shown as they are.
    label->setTextFormat(Qt::PlainText);
    label->setText(defaultText(key));
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    ScreenSymbol::name(label, key, defaultText(key));
    return label;
}

QHBoxLayout* headingRow(std::string_view key, std::string_view symbol, const char* topic,
                        QWidget* parent) {
    auto* row = new QHBoxLayout();
    auto* icon = new QLabel(parent);
    icon->setPixmap(ScreenSymbol::icon(symbol, parent).pixmap(16, 16));
    row->addWidget(icon);
    row->addWidget(heading(key, parent));
    row->addWidget(new VeltanInfoButton(topic, parent));
    row->addStretch(1);
    return row;
}

QLabel* colouredLine(std::string_view key, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(defaultText(key), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    ScreenSymbol::name(label, key, defaultText(key));
    label->setStyleSheet(QStringLiteral("color: %1").arg(colour.name()));
    return label;
}

// A question whose answer goes to `answered` (true: the confirming button); cancelling it in
// any way answers false.
QMessageBox* ask(QWidget* parent, std::string_view title, std::string_view detail,
                 std::string_view confirmKey, bool destructive,
                 std::function<void(bool)> answered) {
    Confirmation question;
    question.name = std::string(title);
    question.title = defaultText(title);
    question.boldTitle = false;
    question.detail = defaultText(detail);
    question.choices = {{std::string(confirmKey), defaultText(confirmKey), destructive}};
    question.cancel = Confirmation::cancelChoice();
    // The confirming button is the only entry in choices, so it has index 0; any other number
    // counts as a cancel.
    return openConfirmation(
        parent, question, [answered = std::move(answered)](int picked) { answered(picked == 0); });
}

}  // namespace

HistoryView::HistoryView(ScreenContext context, QWidget* parent)
    : QWidget(parent), model_(HistoryListModel::create(std::move(context))) {
    setObjectName(QStringLiteral("history"));
    // The widgets have to exist before the subscription is made, because render uses them.
    build();
    changes_ = model_->observeChanges([this] { render(); });
}

HistoryView::~HistoryView() {
    // Unsubscribed first, so that a change reported while the model closes can't call render on a
    // view that is being destroyed.
    changes_.reset();
    model_->close();
}

void HistoryView::setInputs(std::shared_ptr<HistoryStore> store,
                            std::shared_ptr<DictationEngine> engine, std::int64_t revision) {
    inputs_.store = std::move(store);
    inputs_.engine = std::move(engine);
    inputs_.revision = revision;
    // setInputs and setJump each replace their own part of inputs_, and the model is handed the
    // whole set each time. A jump therefore stays in place and is handed over again with later
    // inputs.
    handInputs();
}

void HistoryView::setJump(std::optional<HistoryJump> jump, std::function<void()> jumped) {
    inputs_.jump = std::move(jump);
    inputs_.jumped = std::move(jumped);
    handInputs();
}

void HistoryView::handInputs() {
    model_->setInputs(inputs_);
    // The engine may have started or ended a dictation: the pending buttons follow it.
    renderPending();
}

void HistoryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->appear();
}

void HistoryView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    model_->disappear();
}

void HistoryView::layoutRows() { rows_->relayout(); }

// Stacks the search field, the two banners, the pending section and the body from top to bottom.
// Apart from the pending rows, these widgets stay for the life of the view and are only shown,
// hidden or given new text.
void HistoryView::build() {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(8);

    search_ = new QLineEdit(this);
    ScreenSymbol::name(search_, "history.search", defaultText("history.search"));
    search_->setPlaceholderText(defaultText("history.search"));
    search_->setClearButtonEnabled(true);
    // Typing goes to the model, which holds the query; render writes it back to the field only if
    // the two differ.
    QObject::connect(search_, &QLineEdit::textChanged, this,
                     [this](const QString& text) { model_->setQuery(text.toStdString()); });
    column->addWidget(search_);

    // The banner of an unreadable archive.
    recoveryBanner_ = new QFrame(this);
    recoveryBanner_->setObjectName(QStringLiteral("history.recovery"));
    {
        auto* banner = new QVBoxLayout(recoveryBanner_);
        banner->setContentsMargins(0, 0, 0, 0);
        banner->addLayout(headingRow("history.recovery.title", "exclamationmark.triangle",
                                     "history", recoveryBanner_));
        auto* detail = new QLabel(defaultText("history.recovery.detail"), recoveryBanner_);
        detail->setTextFormat(Qt::PlainText);
        detail->setWordWrap(true);
        ScreenSymbol::name(detail, "history.recovery.detail", detail->text());
        banner->addWidget(detail);
        recoveryFailed_ = colouredLine(
            "history.recovery.failed",
            screenpalette::tone(screenpalette::Tone::destructive, palette()), recoveryBanner_);
        banner->addWidget(recoveryFailed_);
        auto* buttons = new QHBoxLayout();
        recoveryExport_ =
            ScreenSymbol::button("history.recovery.export", defaultText("history.recovery.export"),
                                 "square.and.arrow.up", recoveryBanner_);
        QObject::connect(recoveryExport_, &QPushButton::clicked, this,
                         [this] { exportRecoveryCopy(model_->unreadableFile()); });
        buttons->addWidget(recoveryExport_);
        QPushButton* reset = ScreenSymbol::button(
            "history.recovery.reset", defaultText("history.recovery.reset"), "", recoveryBanner_);
        // Only raises the flag. renderDialogs then asks the question, and the archive is reset
        // once that is confirmed.
        QObject::connect(reset, &QPushButton::clicked, this,
                         [this] { model_->setConfirmReset(true); });
        buttons->addWidget(reset);
        buttons->addStretch(1);
        banner->addLayout(buttons);
    }
    column->addWidget(recoveryBanner_);

    // The banner after a reset, with the copy of the unreadable archive.
    savedBanner_ = new QFrame(this);
    savedBanner_->setObjectName(QStringLiteral("history.recovery.saved"));
    {
        auto* banner = new QHBoxLayout(savedBanner_);
        banner->setContentsMargins(0, 0, 0, 0);
        auto* saved = new QLabel(defaultText("history.recovery.saved"), savedBanner_);
        saved->setTextFormat(Qt::PlainText);
        saved->setWordWrap(true);
        banner->addWidget(saved, 1);
        QPushButton* share =
            ScreenSymbol::button("history.recovery.export", defaultText("history.recovery.export"),
                                 "square.and.arrow.up", savedBanner_);
        QObject::connect(share, &QPushButton::clicked, this,
                         [this] { exportRecoveryCopy(model_->backupURL()); });
        banner->addWidget(share);
    }
    column->addWidget(savedBanner_);

    // The interrupted requests.
    pending_ = new QFrame(this);
    pending_->setObjectName(QStringLiteral("history.pending"));
    {
        auto* section = new QVBoxLayout(pending_);
        section->setContentsMargins(0, 0, 0, 0);
        section->addLayout(
            headingRow("history.pending.title", "arrow.clockwise.circle", "recovery", pending_));
        pendingFailed_ =
            colouredLine("history.pending.failed", textstyle::warningColor(), pending_);
        section->addWidget(pendingFailed_);
        pendingScroll_ = new QScrollArea(pending_);
        pendingScroll_->setWidgetResizable(true);
        pendingScroll_->setFrameShape(QFrame::NoFrame);
        pendingScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // A long list of interrupted requests scrolls within this height instead of pushing the
        // entries off the screen.
        pendingScroll_->setMaximumHeight(kPendingMaxHeight);
        pendingRows_ = new QWidget(pendingScroll_);
        auto* rows = new QVBoxLayout(pendingRows_);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(kPendingRowSpacing);
        pendingScroll_->setWidget(pendingRows_);
        section->addWidget(pendingScroll_);
    }
    column->addWidget(pending_);

    // The body shows one of three pages: a blank one, the placeholder text or the rows. render
    // picks the page.
    body_ = new QStackedWidget(this);
    empty_ = new QWidget(body_);
    body_->addWidget(empty_);
    placeholder_ = new QWidget(body_);
    {
        auto* centre = new QVBoxLayout(placeholder_);
        centre->addStretch(1);
        auto* icon = new QLabel(placeholder_);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(ScreenSymbol::icon("clock", placeholder_).pixmap(40, 40));
        centre->addWidget(icon);
        centre->addSpacing(8);
        placeholderText_ = new QLabel(placeholder_);
        placeholderText_->setObjectName(QStringLiteral("history.placeholder"));
        placeholderText_->setTextFormat(Qt::PlainText);
        placeholderText_->setAlignment(Qt::AlignCenter);
        placeholderText_->setForegroundRole(QPalette::PlaceholderText);
        centre->addWidget(placeholderText_);
        centre->addStretch(1);
    }
    body_->addWidget(placeholder_);
    rows_ = new HistoryRowsView(model_, body_);
    body_->addWidget(rows_);
    // The only item in the column with a stretch factor, so the body takes the height the others
    // leave.
    column->addWidget(body_, 1);

    // Nothing has been read yet, so the screen starts with just the search field over a blank body
    // until render knows more.
    recoveryBanner_->hide();
    savedBanner_->hide();
    pending_->hide();
    body_->setCurrentWidget(empty_);
}

void HistoryView::render() {
    const HistoryListModel& model = *model_;
    const QString query = QString::fromStdString(model.query());
    // Setting the same text again would move the cursor to the end while the user types in the
    // middle of a word.
    if (search_->text() != query) search_->setText(query);

    recoveryBanner_->setVisible(model.needsRecovery());
    recoveryFailed_->setVisible(model.recoveryFailed());
    recoveryExport_->setVisible(model.unreadableFile().has_value());
    // Requires that recovery is over, so the two banners are never shown together.
    savedBanner_->setVisible(!model.needsRecovery() && model.backupURL().has_value());
    renderPending();

    // An archive that is unreadable or still loading gets the blank page; the placeholder would
    // claim that the history is empty.
    if (model.needsRecovery() || !model.loaded()) {
        body_->setCurrentWidget(empty_);
    } else if (model.entries().empty()) {
        const QString text = defaultText(model.placeholderKey());
        placeholderText_->setText(text);
        placeholderText_->setAccessibleName(text);
        body_->setCurrentWidget(placeholder_);
    } else {
        // Called only for a list with entries. When the list is empty, rows_ keeps its former
        // entries behind the placeholder until the next list replaces them.
        rows_->setEntries(model.entries(), model.withAudio());
        body_->setCurrentWidget(rows_);
    }
    rows_->setFocusID(model.focusID());
    // The request can stay in the model over many renders, so its sequence number tells whether it
    // was carried out. After number 3 has scrolled, further renders with 3 leave the user's
    // position alone, while number 4 scrolls again even for the same entry. This comes after
    // setEntries, so that the entry looked for is already in the list.
    if (const auto& request = model.scrollRequest(); request && scrolled_ != request->sequence) {
        scrolled_ = request->sequence;
        rows_->scrollToCentre(request->id);
    }
    renderDialogs();
}

// Runs from render and also from handInputs, because the engine's activity affects the buttons. It
// first works out what the rows should show, then rebuilds them only if that differs from the last
// drawing.
void HistoryView::renderPending() {
    const HistoryListModel& model = *model_;
    const bool shown = !model.needsRecovery() && !model.interrupted().empty();
    pending_->setVisible(shown);
    pendingFailed_->setVisible(model.pendingFailed());
    std::vector<PendingDrawn> drawn;
    if (shown) {
        // Time and engine state are read once, so that the buttons of all rows are judged by the
        // same moment.
        const Date now = model.now();
        const bool active = model.engineActive();
        for (const PendingJob& job : model.interrupted()) {
            drawn.push_back(PendingDrawn{
                job.requestID, historyEntryDateStyle(job.createdAt),
                HistoryListModel::pendingRowButtons(job, now, model.retryingID(), active)});
        }
    }
    // Unchanged rows keep their widgets, so a button doesn't lose its focus or a press in progress
    // to an unrelated change. When the section is hidden, drawn is empty and the old rows are
    // cleared below.
    if (drawn == pendingDrawn_) return;
    pendingDrawn_ = drawn;
    auto* rows = static_cast<QVBoxLayout*>(pendingRows_->layout());
    // takeAt hands the layout item to the caller, so it is deleted here. The row widget goes
    // through deleteLater, because the click that led to this redraw may have come from one of its
    // own buttons.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    for (const PendingDrawn& job : drawn) {
        auto* row = new QWidget(pendingRows_);
        row->setObjectName(QStringLiteral("history.pending.row"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* date = new QLabel(QString::fromStdString(job.date), row);
        date->setTextFormat(Qt::PlainText);
        line->addWidget(date);
        line->addStretch(1);
        // The button has two forms, and an action other than retry is shown as a restart. The
        // click handler can keep this value, since a changed action makes the rows be built again.
        const bool retry = job.buttons.action == HistoryListModel::PendingRowButtons::Action::retry;
        const char* actionKey = retry ? "history.pending.retry" : "history.pending.restart";
        QPushButton* action = ScreenSymbol::button(actionKey, defaultText(actionKey), "", row);
        action->setEnabled(job.buttons.actionEnabled);
        // A copy for the handlers below, which outlive the drawn list.
        const std::string id = job.requestID;
        QObject::connect(action, &QPushButton::clicked, this, [this, id, retry] {
            // A retry starts at once, while a restart first asks, through restartID and
            // renderDialogs.
            if (retry) {
                model_->runPending(id, false);
            } else {
                model_->askRestart(id);
            }
        });
        line->addWidget(action);
        QPushButton* discard = ScreenSymbol::button(
            "history.pending.discard", defaultText("history.pending.discard"), "", row);
        // Set apart from the action button's state, so one of the two can be enabled without the
        // other.
        discard->setEnabled(job.buttons.discardEnabled);
        QObject::connect(discard, &QPushButton::clicked, this,
                         [this, id] { model_->askDiscard(id); });
        line->addWidget(discard);
        rows->addWidget(row);
    }
}

// Opens the dialogs the model asks for. A question opens when its flag is set and its pointer is
// null; the QPointer turns null once the box is destroyed, so renders in between don't open a
// second one. The answers reach the model through a weak pointer and do nothing if it is gone.
void HistoryView::renderDialogs() {
    const HistoryListModel& model = *model_;
    std::weak_ptr<HistoryListModel> weak = model_;
    if (model.confirmReset() && !resetDialog_) {
        resetDialog_ = ask(this, "history.recovery.confirm", "history.recovery.confirm_detail",
                           "history.recovery.reset", true, [weak](bool reset) {
                               auto list = weak.lock();
                               if (!list) return;
                               if (reset) {
                                   list->resetArchive();
                               } else {
                                   // A refusal must reach the model as well: while the flag
                                   // stands, a later render with no box open would ask again. The
                                   // two questions below follow the same rule.
                                   list->setConfirmReset(false);
                               }
                           });
    }
    if (model.discardID() && !discardDialog_) {
        discardDialog_ =
            ask(this, "history.pending.discard_confirm", "history.pending.discard_detail",
                "history.pending.discard", true, [weak](bool discard) {
                    auto list = weak.lock();
                    if (!list) return;
                    if (discard) {
                        list->confirmDiscard();
                    } else {
                        list->cancelDiscard();
                    }
                });
    }
    if (model.restartID() && !restartDialog_) {
        // Unlike the two questions above, this one isn't marked destructive.
        restartDialog_ =
            ask(this, "history.pending.restart_confirm", "history.pending.restart_cost",
                "history.pending.restart", false, [weak](bool restart) {
                    auto list = weak.lock();
                    if (!list) return;
                    if (restart) {
                        list->confirmRestart();
                    } else {
                        list->cancelRestart();
                    }
                });
    }
    if (model.audioExport() && !exportShowing_) {
        // The file panel gives back no pointer to watch, so a flag keeps further renders from
        // opening a second panel.
        exportShowing_ = true;
        FilePanel::Request request;
        request.title = veltanText("history.audio.export");
        request.suggestedName = QString::fromStdString(model.audioExportName());
        request.filter = QStringLiteral("*.m4a");
        request.suffix = QStringLiteral("m4a");
        FilePanel::save(this, request, [this](std::optional<std::filesystem::path> chosen) {
            // Cleared before the model is told, so that a render set off by that call sees the
            // panel as closed.
            exportShowing_ = false;
            // An empty choice is passed on too, so the model hears of the end of the panel in
            // either case.
            model_->finishAudioExport(std::move(chosen));
        });
    }
    if (const auto& failure = model.exportFailure(); failure && !failureDialog_) {
        // The key's prefix decides which function looks up the text: history.audio.export would go
        // to veltanText, history.recovery.failed to defaultText.
        const bool audio = failure->starts_with("history.audio.");
        const QString text = audio ? veltanText(*failure) : defaultText(*failure);
        auto* box = new QMessageBox(QMessageBox::Warning, QString(), text, QMessageBox::Ok, this);
        box->setObjectName(QString::fromStdString(*failure));
        box->setTextFormat(Qt::PlainText);
        box->setWindowModality(Qt::WindowModal);
        // Deleting the box on close also sets failureDialog_ to null, which lets a later failure
        // open a new one.
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, box, [weak](int) {
            // Without this the failure would stay in the model, and the next render would show the
            // same message again.
            if (auto list = weak.lock()) list->clearExportFailure();
        });
        failureDialog_ = box;
        // open returns at once, so render isn't held up while the message is on screen.
        box->open();
    }
}

// Asks where to save a copy of the given file, then leaves the copying to the model. Both banners
// use it, one with the unreadable file and the other with the backup. With no source, or when no
// target is chosen, nothing happens.
void HistoryView::exportRecoveryCopy(const std::optional<std::filesystem::path>& source) {
    if (!source) return;
    FilePanel::Request request;
    request.title = defaultText("history.recovery.export");
    // Only the last part of the path is suggested: folder/history.json becomes history.json.
    request.suggestedName = QString::fromStdString(source->filename().string());
    std::weak_ptr<HistoryListModel> weak = model_;
    // Copied, because source refers to the caller's value, which may be gone when the panel
    // answers.
    const std::filesystem::path from = *source;
    FilePanel::save(this, request, [weak, from](std::optional<std::filesystem::path> chosen) {
        auto list = weak.lock();
        if (list && chosen) list->exportRecoveryFile(from, *chosen);
    });
}

}  // namespace dovra
