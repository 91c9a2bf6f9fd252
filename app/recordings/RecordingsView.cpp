/*
 * Shows the model's recordings and capture state in Qt widgets and turns clicks, keys and menu
 * picks into model calls. State flows back one way: build makes the widgets, observe subscribes to
 * the model, and its callbacks update rows, buttons and texts. Starting a take and reading the
 * list run as coroutines on the main queue, the blocking read on the pool, and track keeps their
 * handles so the destructor can cancel them. Callbacks and flows that may outlast the screen hold
 * the model weakly. Recordings are passed on by id, because a row number may mean another
 * recording after the next read.
 */
#include "RecordingsView.hpp"

#include "ui/ScreenPalette.hpp"

#include "AccountRecordingSync.hpp"
#include "RecordingDetailView.hpp"
#include "RecordingRowDelegate.hpp"
#include "RecordingRowText.hpp"
#include "RecordingRowsItemModel.hpp"
#include "RecordingsModel.hpp"
#include "auth/DovraAccount.hpp"
#include "foundation/Log.hpp"
#include "foundation/ThreadPool.hpp"
#include "help/VeltanInfoButton.hpp"
#include "meetings/RecordingStore.hpp"
#include "ui/Confirmation.hpp"
#include "ui/FilePanel.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/NavigationStack.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace dovra {
namespace {

constexpr double kFootnoteScale = 0.87;
// One tick moves the spinner by one of its 12 phases, so a full turn takes 12 * 83 = 996 ms, about
// a second.
constexpr int kSpinnerMs = 83;

std::shared_ptr<RecordingsModel> makeModel(std::shared_ptr<DovraAccount> account,
                                           const ScreenContext& context,
                                           std::shared_ptr<CaptureDevice> microphone,
                                           std::shared_ptr<const PrivateTempDir> temporary) {
    RecordingsModel::Dependencies d;
    // Reads through account, so it must come before the move on the next line, which leaves
    // account null.
    d.sync = std::make_shared<AccountRecordingSync>(*account);
    d.account = std::move(account);
    d.queue = context.queue;
    d.clock = context.clock;
    d.pool = context.pool;
    d.microphone = std::move(microphone);
    d.temporary = std::move(temporary);
    return RecordingsModel::create(std::move(d));
}

// Hands the new layout back through the reference so the caller can fill it. The zero margins
// leave the inset to the surrounding layout; the toolbar sets its own afterwards.
QWidget* row(QWidget* parent, QHBoxLayout*& layout) {
    auto* widget = new QWidget(parent);
    layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return widget;
}

// Every audio type the MIME database knows, by its file name patterns.
QString audioFilter() {
    QStringList patterns;
    for (const QMimeType& type : QMimeDatabase().allMimeTypes()) {
        if (!type.name().startsWith(QStringLiteral("audio/"))) continue;
        for (const QString& pattern : type.globPatterns()) {
            // Several types can claim the same pattern, and the filter should name it once.
            if (!patterns.contains(pattern)) patterns.push_back(pattern);
        }
    }
    // Sorting makes the text independent of the database's order. Qt expects a label and then the
    // patterns in brackets, separated by spaces, as in "Audio (*.flac *.mp3)".
    patterns.sort();
    return veltanText("rec.import_filter") + QStringLiteral(" (") + patterns.join(' ') +
           QStringLiteral(")");
}

}  // namespace

// The temporary folder is needed twice, by the model and by the screen, so it is copied here and
// not moved like the account and the microphone.
RecordingsView::RecordingsView(std::shared_ptr<DovraAccount> account, const ScreenContext& context,
                               std::shared_ptr<CaptureDevice> microphone,
                               std::shared_ptr<const PrivateTempDir> temporary, QWidget* parent)
    : RecordingsView(makeModel(std::move(account), context, std::move(microphone), temporary),
                     context, temporary, parent) {}

RecordingsView::RecordingsView(std::shared_ptr<RecordingsModel> model, const ScreenContext& context,
                               std::shared_ptr<const PrivateTempDir> temporary, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      context_(context),
      temporary_(std::move(temporary)) {
    setObjectName(QStringLiteral("rec.screen"));
    setWindowTitle(veltanText("rec.title"));
    // build must run before observe: the callbacks write to widgets such as step_ and elapsed_,
    // which are null until then.
    build();
    observe();
    // Returning to the application reloads the model even when the screen stayed visible and so
    // got no show event. With this as the context object, Qt drops the connection when the screen
    // goes.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive) model_->reload();
            });
}

RecordingsView::~RecordingsView() {
    // The subscriptions go first, because their callbacks capture a bare this and cancelling a
    // flow must not lead back into a screen that is being torn down.
    watching_.clear();
    for (const MainTaskHandle& flow : flows_) flow.cancel();
}

// The lambda captures nothing, so it can be kept and called as often as needed; each screen it
// makes gets a model of its own.
SectionScreens::ScreenMaker RecordingsView::maker() {
    return [](QWidget* parent, const std::shared_ptr<DovraAccount>& account,
              const ScreenContext& context) -> QWidget* {
        if (!context.temporaryFolder) return nullptr;
        return new RecordingsView(account, context, context.microphone, context.temporaryFolder,
                                  parent);
    };
}

void RecordingsView::build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The toolbar: import and the section's info.
    QHBoxLayout* bar = nullptr;
    QWidget* toolbar = row(this, bar);
    bar->setContentsMargins(16, 6, 12, 2);
    bar->addStretch(1);
    import_ = new QToolButton(toolbar);
    ScreenSymbol::name(import_, "rec.import", veltanText("rec.import"));
    import_->setText(veltanText("rec.import"));
    import_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    import_->setAutoRaise(true);
    ScreenSymbol::setSymbol(import_, "square.and.arrow.down");
    connect(import_, &QToolButton::clicked, this, [this] { pickImport(); });
    bar->addWidget(import_);
    bar->addWidget(new VeltanInfoButton("recordings", toolbar));
    layout->addWidget(toolbar);

    auto* top = new QWidget(this);
    auto* sections = new QVBoxLayout(top);
    sections->setContentsMargins(16, 6, 16, 8);
    sections->setSpacing(8);

    // Capture, when idle: record and the length note.
    QHBoxLayout* idle = nullptr;
    // This row and takeRow_ fill the same place in turn; showCapture decides which of them is
    // visible.
    idleRow_ = row(top, idle);
    record_ =
        ScreenSymbol::button("rec.record", veltanText("rec.record"), "record.circle", idleRow_);
    record_->setFlat(true);
    connect(record_, &QPushButton::clicked, this, [this] { startRecording(); });
    idle->addWidget(record_);
    idle->addStretch(1);
    QLabel* note =
        textstyle::secondary(veltanText("rec.limit_note"), textstyle::kCaptionScale, idleRow_);
    note->setObjectName(QStringLiteral("rec.limit_note"));
    note->setWordWrap(false);
    idle->addWidget(note);
    sections->addWidget(idleRow_);

    // Capture, while a take runs: discard, the time, stop.
    QHBoxLayout* take = nullptr;
    takeRow_ = row(top, take);
    QToolButton* discard =
        ScreenSymbol::iconButton("rec.discard", veltanText("rec.discard"), "trash", takeRow_);
    connect(discard, &QToolButton::clicked, this, [this] { model_->discardRecording(); });
    take->addWidget(discard);
    elapsed_ = new QLabel(QString::fromStdString(RecordingRowText::elapsed(0)), takeRow_);
    elapsed_->setObjectName(QStringLiteral("rec.elapsed"));
    // A fixed-width font keeps the label from changing width as the digits count up.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // pointSizeF is -1 for a font whose size was set in pixels; the fixed font then keeps its own
    // size.
    digits.setPointSizeF(font().pointSizeF() > 0 ? font().pointSizeF() : digits.pointSizeF());
    elapsed_->setFont(digits);
    elapsed_->setPalette(
        screenpalette::withText(elapsed_->palette(), screenpalette::Tone::destructive));
    take->addWidget(elapsed_);
    take->addStretch(1);
    QPushButton* stop =
        ScreenSymbol::button("rec.stop", veltanText("rec.stop"), "stop.fill", takeRow_);
    stop->setDefault(true);
    stop->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(highlight); color: palette(highlighted-text);"
        " border: none; border-radius: 5px; padding: 4px 12px; }"));
    connect(stop, &QPushButton::clicked, this, [this] { model_->stopRecording(); });
    take->addWidget(stop);
    sections->addWidget(takeRow_);

    // The last message.
    message_ = textstyle::wrapping(QString(), kFootnoteScale, false, top);
    message_->setObjectName(QStringLiteral("rec.message"));
    QPalette orange = message_->palette();
    orange.setColor(QPalette::WindowText, textstyle::warningColor());
    message_->setPalette(orange);
    sections->addWidget(message_);

    // The running step.
    QHBoxLayout* steps = nullptr;
    progress_ = row(top, steps);
    progress_->setObjectName(QStringLiteral("rec.progress"));
    auto* spinner = new QProgressBar(progress_);
    // An empty range turns the bar into Qt's busy indicator, since a step reports text but no
    // percentage here.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 8);
    steps->addWidget(spinner);
    step_ = textstyle::wrapping(QString(), kFootnoteScale, false, progress_);
    step_->setObjectName(QStringLiteral("rec.step"));
    steps->addWidget(step_, 1);
    QPushButton* stopWork =
        ScreenSymbol::button("rec.stop_work", veltanText("rec.stop_work"), "", progress_);
    connect(stopWork, &QPushButton::clicked, this, [this] { model_->cancelWork(); });
    steps->addWidget(stopWork);
    sections->addWidget(progress_);
    layout->addWidget(top);

    // The recordings, or what stands in their place.
    pages_ = new QStackedWidget(this);
    // The empty page is added first and the list second, which gives them the indexes 0 and 1 that
    // showRows relies on.
    auto* empty = new QWidget(pages_);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setContentsMargins(16, 12, 16, 12);
    emptyLayout->setSpacing(4);
    QLabel* none = textstyle::secondary(veltanText("rec.empty"), 1.0, empty);
    none->setObjectName(QStringLiteral("rec.empty"));
    QLabel* hint = textstyle::secondary(veltanText("rec.empty_hint"), kFootnoteScale, empty);
    hint->setObjectName(QStringLiteral("rec.empty_hint"));
    emptyLayout->addWidget(none);
    emptyLayout->addWidget(hint);
    emptyLayout->addStretch(1);
    pages_->addWidget(empty);

    list_ = new QListView(pages_);
    list_->setObjectName(QStringLiteral("rec.list"));
    list_->setAccessibleName(veltanText("rec.title"));
    // The item model comes before the delegate, which is built over it. Both are children of the
    // list, because setModel and setItemDelegate do not take ownership.
    rows_ = new RecordingRowsItemModel(std::nullopt, list_);
    delegate_ = new RecordingRowDelegate(*rows_, list_);
    list_->setModel(rows_);
    list_->setItemDelegate(delegate_);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setResizeMode(QListView::Adjust);
    list_->setMouseTracking(true);
    // Makes the list send customContextMenuRequested, with the position in viewport coordinates,
    // as listMenu expects.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->installEventFilter(this);
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) openRecording(rows_->rows()[static_cast<std::size_t>(index.row())].id);
    });
    connect(list_, &QListView::customContextMenuRequested, this,
            [this](const QPoint& at) { listMenu(at); });
    // Scrolling can bring a processing row into view or take the last one out, so the timer is
    // checked again on each move.
    connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { updateSpinner(); });
    pages_->addWidget(list_);
    layout->addWidget(pages_, 1);

    // Pull to refresh's place.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_F5), QKeySequence(Qt::CTRL | Qt::Key_R)}) {
        auto* shortcut = new QShortcut(keys, this);
        // The keys work only while the focus is in this screen or one of its children, so another
        // screen can use the same keys.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { refresh(); });
    }

    spinner_ = new QTimer(this);
    spinner_->setInterval(kSpinnerMs);
    // The timer stops itself once no processing row is in view. Otherwise the phase steps from 0
    // to 11 and wraps, as (11 + 1) % 12 = 0, and the viewport is repainted to show it.
    connect(spinner_, &QTimer::timeout, this, [this] {
        if (!processingShown()) {
            spinner_->stop();
            return;
        }
        delegate_->setSpinnerPhase((delegate_->spinnerPhase() + 1) % 12);
        list_->viewport()->update();
    });
}

// The subscriptions are kept in watching_ for as long as the screen lives. Each callback covers
// one value of the model, and those that depend on two values read them afresh from the model.
void RecordingsView::observe() {
    const RecordingsModel& model = *model_;
    watching_.push_back(model.rows().subscribe(
        [this](const std::vector<RecordingSummary>& rows) { showRows(rows); }));
    watching_.push_back(
        model.busyID().subscribe([this](const std::optional<std::string>&) { showBusy(); }));
    watching_.push_back(model.stepText().subscribe(
        [this](const std::string& text) { step_->setText(QString::fromStdString(text)); }));
    // The import button depends on isRecording as well as on busyID, so showBusy has to run for
    // both.
    watching_.push_back(model.isRecording().subscribe([this](bool) {
        showCapture();
        showBusy();
    }));
    watching_.push_back(model.recordingSeconds().subscribe([this](double seconds) {
        elapsed_->setText(QString::fromStdString(RecordingRowText::elapsed(seconds)));
    }));
    watching_.push_back(
        model.message().subscribe([this](const std::optional<std::string>& message) {
            message_->setText(QString::fromStdString(message.value_or("")));
            // Visibility follows whether a message is present, not its text, so the label takes no
            // room when there is none.
            message_->setVisible(message.has_value());
        }));
}

void RecordingsView::showRows(const std::vector<RecordingSummary>& rows) {
    rows_->setRows(rows);
    pages_->setCurrentIndex(rows.empty() ? 0 : 1);
    // Comes after the page switch, because updateSpinner asks which page is current.
    updateSpinner();
}

// While work runs, both buttons are disabled. During a take without other work, busy is false and
// recording is true: import is disabled, and record stays enabled but hidden, as showCapture hides
// its row.
void RecordingsView::showBusy() {
    const bool busy = model_->busyID().value().has_value();
    progress_->setVisible(busy);
    record_->setEnabled(!busy);
    import_->setEnabled(!busy && !model_->isRecording().value());
}

void RecordingsView::showCapture() {
    const bool recording = model_->isRecording().value();
    takeRow_->setVisible(recording);
    idleRow_->setVisible(!recording);
}

void RecordingsView::startRecording() {
    // The model hands back a task, which does its work only as a flow on the main queue. Being
    // tracked, it is cancelled if the screen goes away first.
    track(spawnMain(*context_.queue, model_->startRecording()));
}

void RecordingsView::track(MainTaskHandle flow) {
    // Finished handles are dropped whenever a new one arrives, so repeated refreshes do not make
    // the list grow without end.
    std::erase_if(flows_, [](const MainTaskHandle& done) { return done.isDone(); });
    flows_.push_back(std::move(flow));
}

void RecordingsView::pickImport() {
    FilePanel::Request request;
    request.title = veltanText("rec.import");
    request.filter = audioFilter();
    // The panel answers later, perhaps after the screen and its model are gone, so the callback
    // must not keep the model alive. No chosen path means nothing is imported.
    std::weak_ptr<RecordingsModel> weak = model_;
    FilePanel::open(this, request, [weak](std::optional<std::filesystem::path> chosen) {
        auto model = weak.lock();
        if (model && chosen) model->importFile(*chosen);
    });
}

void RecordingsView::refresh() {
    track(spawnMain(*context_.queue, readFlow(this, model_, std::nullopt)));
}

// Reads the list off the main thread, gives it to the model and, when open names a recording in
// it, opens that one. The parameters are taken by value because the coroutine outlives the call
// that starts it.
Task<void> RecordingsView::readFlow(QPointer<RecordingsView> screen,
                                    std::weak_ptr<RecordingsModel> weak,
                                    std::optional<std::string> open) {
    std::shared_ptr<RecordingsModel> model = weak.lock();
    if (!model) co_return;
    std::shared_ptr<RecordingStore> store = model->account()->recordings();
    // Taken before the wait, so the local pointer keeps the pool alive even if the screen goes
    // during the read. If the screen is already gone, the flow ends without reading.
    std::shared_ptr<ThreadPool> pool = screen ? screen->context_.pool : nullptr;
    // Let go before the wait, so that a slow read does not keep the model alive.
    model.reset();
    if (!pool) co_return;
    auto read = [store](std::stop_token) -> std::optional<std::vector<RecordingSummary>> {
        // A failure becomes nullopt, which is not the same as an empty list: nullopt leaves the
        // present rows in place, while an empty vector replaces them and brings up the empty page.
        try {
            return store->summaries();
        } catch (...) {
            log::warn("recordings: the list could not be read: {}", log::currentFailure());
            return std::nullopt;
        }
    };
    std::optional<std::vector<RecordingSummary>> rows = co_await background(*pool, std::move(read));
    model = weak.lock();
    if (!model || !rows) co_return;
    // Checked before the rows are moved into the model on the next step, after which *rows can no
    // longer be searched.
    const bool listed =
        open && std::any_of(rows->begin(), rows->end(),
                            [&](const RecordingSummary& row) { return row.id == *open; });
    model->setRows(std::move(*rows));
    // The screen may have gone during the wait, in which case the QPointer is null. setRows comes
    // first because openRecording looks the id up in the screen's own rows.
    if (listed && screen) screen->openRecording(*open);
}

// Static and without a screen, so a detail screen's download does not depend on the list still
// existing. The model is held only while it makes the task, then released before the wait.
Task<void> RecordingsView::downloadStep(std::weak_ptr<RecordingsModel> weak, std::string id) {
    std::shared_ptr<RecordingsModel> model = weak.lock();
    if (!model) co_return;
    Task<void> step = model->downloadAudio(std::move(id));
    model.reset();
    co_await std::move(step);
}

void RecordingsView::setJump(std::optional<HistoryJump> jump, std::function<void()> jumped) {
    jump_ = std::move(jump);
    jumped_ = std::move(jumped);
    followJump();
}

// A jump without a recording id is left stored and its callback is not called. Otherwise the list
// is read again first, so a recording that is not among the present rows can still be found and
// opened.
void RecordingsView::followJump() {
    if (!jump_ || !jump_->recordingID) return;
    const std::string id = *jump_->recordingID;
    // The window forgets the jump once it is taken, so it is followed once.
    std::function<void()> jumped = std::move(jumped_);
    // Both members are cleared before the callback runs, so if the callback sets a new jump, that
    // one is not wiped. The id was copied above for the same reason: it would vanish with jump_.
    jump_.reset();
    jumped_ = nullptr;
    if (jumped) jumped();
    track(spawnMain(*context_.queue, readFlow(this, model_, id)));
}

void RecordingsView::openRecording(const std::string& id) {
    NavigationStack* stack = NavigationStack::of(this);
    // Without a stack around this screen there is nowhere to push to, and an id that is no longer
    // listed opens nothing.
    if (!stack || rows_->rowOf(id) < 0) return;
    // The detail screen is a child of the stack, not of this list, so it is not destroyed along
    // with the list as a child would be.
    auto* detail = new RecordingDetailView(model_, id, context_, temporary_, stack);
    std::weak_ptr<RecordingsModel> weak = model_;
    detail->setDownloadStep([weak](std::string recording) -> Task<void> {
        return RecordingsView::downloadStep(weak, std::move(recording));
    });
    stack->push(detail);
}

std::optional<std::string> RecordingsView::currentID() const {
    const QModelIndex current = list_->currentIndex();
    if (!current.isValid()) return std::nullopt;
    return rows_->rows()[static_cast<std::size_t>(current.row())].id;
}

void RecordingsView::listMenu(const QPoint& at) {
    const QModelIndex index = list_->indexAt(at);
    if (!index.isValid()) return;
    // The id is copied because the rows may be replaced while the menu is open; the row number
    // could then point at another recording.
    const std::string id = rows_->rows()[static_cast<std::size_t>(index.row())].id;
    list_->setCurrentIndex(index);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("rec.row_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* remove =
        menu->addAction(ScreenSymbol::icon("trash", this), defaultText("action.delete"));
    remove->setObjectName(QStringLiteral("action.delete"));
    connect(remove, &QAction::triggered, this, [this, id] { confirmDelete(id); });
    // popup returns at once and the menu deletes itself on closing, so nothing here waits for the
    // user's pick.
    menu->popup(list_->viewport()->mapToGlobal(at));
}

// The row is looked up by id each time, so a recording that has left the list since the menu
// opened raises no question.
void RecordingsView::confirmDelete(const std::string& id) {
    const int at = rows_->rowOf(id);
    if (at < 0) return;
    const QString title = QString::fromStdString(rows_->rows()[static_cast<std::size_t>(at)].title);
    Confirmation question;
    question.name = "rec.delete_title";
    question.title = veltanText("rec.delete_title");
    question.boldTitle = false;
    // The title may come from another device: shown as it stands, never as markup.
    question.detail = title;
    question.choices = {{"action.delete", defaultText("action.delete"), true}};
    question.cancel = Confirmation::cancelChoice();
    std::weak_ptr<RecordingsModel> weak = model_;
    openConfirmation(this, question, [weak, id](int picked) {
        auto model = weak.lock();
        // 0 is the index of the only choice, delete; any other answer leaves the recording alone.
        if (model && picked == 0) model->deleteRecording(id);
    });
}

QRect RecordingsView::rowRect(const std::string& id) const {
    const int at = rows_->rowOf(id);
    if (at < 0) return {};
    return list_->visualRect(rows_->index(at));
}

bool RecordingsView::isSpinning() const { return spinner_->isActive(); }

// Walks down from the row at the top edge of the viewport, so a long list costs only the rows in
// view. If no row lies at that corner, the walk starts at row 0.
bool RecordingsView::processingShown() const {
    const QRect area = list_->viewport()->rect();
    const QModelIndex first = list_->indexAt(area.topLeft());
    for (int at = first.isValid() ? first.row() : 0; at < rows_->rowCount(); ++at) {
        const QRect place = list_->visualRect(rows_->index(at));
        // Not laid out yet: the list is about to show its first rows.
        if (place.isEmpty()) return true;
        // Rows run downwards, so none after this one can be in view. In a viewport 400 pixels
        // high, bottom() is 399, and a row starting at 400 ends the walk.
        if (place.top() > area.bottom()) break;
        if (place.intersects(area) &&
            RecordingRowText::markOf(rows_->rows()[static_cast<std::size_t>(at)]) ==
                RecordingRowText::Mark::processing) {
            return true;
        }
    }
    return false;
}

// The cheap tests come first and the walk over the rows last. The timer is touched only when its
// state has to change, since calling start on a running timer would restart its interval.
void RecordingsView::updateSpinner() {
    const bool shown = isVisible() && rows_->hasProcessing() && pages_->currentWidget() == list_ &&
                       processingShown();
    if (shown && !spinner_->isActive()) spinner_->start();
    if (!shown && spinner_->isActive()) spinner_->stop();
}

void RecordingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous event comes from the window system, such as a minimised window being restored,
    // and does not reload; only showing the screen from within the application does.
    if (!event->spontaneous()) {
        model_->reload();
        followJump();
    }
    updateSpinner();
}

void RecordingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updateSpinner();
}

// The filter sees the list's key presses before the list does. Returning true keeps a handled key
// from reaching it; without a current row, or for other keys, the list behaves as usual.
bool RecordingsView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const std::optional<std::string> id = currentID();
        if (id && (key->key() == Qt::Key_Delete)) {
            confirmDelete(*id);
            return true;
        }
        if (id && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            openRecording(*id);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace dovra
