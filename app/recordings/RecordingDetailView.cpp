/*
 * Builds and drives the scrolling screen for one recording. The constructor creates a detail
 * model, builds the widgets once and subscribes to the model's changes; from then on clicks,
 * typing and menu choices are passed to the model, and refresh() copies its state back into the
 * widgets. The notice, minutes and original sections are filled in by refresh() the first time
 * they are needed. Reading starts when the screen is shown and stops when it is left. Raw widget
 * pointers are owned by their Qt parents, while menus and the delete question can vanish on their
 * own and are held by QPointer.
 */
#include "recordings/RecordingDetailView.hpp"

#include "ui/ScreenPalette.hpp"

#include "ui/SegmentedPicker.hpp"

#include "help/VeltanInfoButton.hpp"
#include "recordings/RecordingDetailModel.hpp"
#include "recordings/RecordingsModel.hpp"
#include "ui/Confirmation.hpp"
#include "ui/FilePanel.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <string_view>

namespace dovra {
namespace {

constexpr double kFootnoteScale = 0.85;
// The widest the content column gets. Its 20-pixel side margins are inside this width, so the
// sections get at most 680 pixels.
constexpr int kColumnWidth = 720;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A label draws its text with the WindowText role. The palette is copied, changed in that one role
// and set back, so the widget's other colours stay as they were.
void setWarning(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, textstyle::warningColor());
    widget->setPalette(palette);
}

QLabel* footnote(const QString& text, bool secondary, QWidget* parent) {
    QLabel* label = secondary ? textstyle::secondary(text, kFootnoteScale, parent)
                              : textstyle::wrapping(text, kFootnoteScale, false, parent);
    return label;
}

// The label's text at the moment of the call is used, so this suits fixed texts. Labels that
// refresh() fills later are given just an object name in build().
QLabel* named(QLabel* label, std::string_view key) {
    ScreenSymbol::name(label, key, label->text());
    return label;
}

// Selectable text that came from the recording, filling the width.
QLabel* readingText(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return label;
}

// Takes the system's fixed-width font at the point size `like` has now. A later change of that
// widget's font is not followed, so call this after the widget has been scaled.
QFont monospacedDigits(const QWidget* like) {
    // Asking the font database takes milliseconds: once per process is enough.
    static const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A copy, because the static font is shared by every caller and each needs its own size.
    QFont font = fixed;
    font.setPointSizeF(like->font().pointSizeF());
    return font;
}

// Creating the layout with `box` as parent installs it there, so `box` must not have a layout yet.
// The margins are zeroed because the style's defaults would otherwise apply.
QHBoxLayout* row(QWidget* box, int spacing) {
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

QVBoxLayout* column(QWidget* box, int spacing, int margin = 0) {
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    return layout;
}

// isHidden() is the widget's own flag and stays false when just an ancestor is hidden, which
// isVisible() could not tell apart. The two values being equal means a change is due: hidden
// (true) and wanted visible (true) calls setVisible(true), while hidden (true) and wanted hidden
// (false) does nothing.
void showIf(QWidget* widget, bool visible) {
    if (widget->isHidden() == visible) widget->setVisible(visible);
}

// Setting the same text again would cost a layout and drop what the user has selected in the
// reading texts, so an unchanged text is left alone.
void setLabel(QLabel* label, const std::string& text) {
    const QString shown = qs(text);
    if (label->text() != shown) label->setText(shown);
}

// A destructive button reads in the warning colour.
void destructive(QPushButton* button) {
    // Starts from the button's present palette, so just the colours withText() changes differ from
    // the other buttons.
    button->setPalette(
        screenpalette::withText(button->palette(), screenpalette::Tone::destructive));
}

// Finds the text key of an export menu entry, which also serves as the entry's object name. A kind
// other than minutes takes the transcript keys.
const char* exportKey(RecordingExportKind kind, RecordingExportFormat format) {
    static constexpr const char* transcript[] = {
        "rec.export.transcript_txt", "rec.export.transcript_md", "rec.export.transcript_pdf",
        "rec.export.transcript_docx"};
    static constexpr const char* minutes[] = {"rec.export.minutes_txt", "rec.export.minutes_md",
                                              "rec.export.minutes_pdf", "rec.export.minutes_docx"};
    // The enum's numeric value is the array index, so both arrays must list the formats in the
    // enum's order: index 2 with minutes gives "rec.export.minutes_pdf". The index is not checked,
    // so a fifth format needs an entry in both arrays first.
    const auto index = static_cast<std::size_t>(format);
    return kind == RecordingExportKind::minutes ? minutes[index] : transcript[index];
}

// The model's download of cloud-only audio, when the model offers one.
template <typename Model>
RecordingDetailModel::DownloadStep downloadOf(const std::shared_ptr<Model>& model) {
    // The test is made at compile time and must stay in a template: there the branch not taken is
    // dropped, so a model type without downloadAudio still compiles and yields an empty step.
    if constexpr (requires(Model & m) { m.downloadAudio(std::string()); }) {
        // The closure holds the shared pointer, so the model lives at least as long as the step
        // does.
        return [model](std::string id) { return model->downloadAudio(std::move(id)); };
    } else {
        return {};
    }
}

}  // namespace

RecordingDetailView::RecordingDetailView(std::shared_ptr<RecordingsModel> model, std::string id,
                                         const ScreenContext& context,
                                         std::shared_ptr<const PrivateTempDir> temporary,
                                         QWidget* parent)
    : QScrollArea(parent), id_(std::move(id)) {
    RecordingDetailModel::Dependencies d;
    // Must come before the next line: moving `model` leaves it null, and the step would then
    // capture a null pointer.
    d.download = downloadOf(model);
    d.model = std::move(model);
    d.id = id_;
    d.queue = context.queue;
    d.pool = context.pool;
    d.temporary = std::move(temporary);
    d.audioOutput = context.audioOutput;
    detail_ = RecordingDetailModel::create(std::move(d));
    setObjectName(QStringLiteral("rec.detail"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The widgets must exist before changes are observed, since refresh() uses them without
    // checking for null, apart from the sections made on demand.
    build();
    // Nothing is read before the screen is first shown: its widgets wait as built instead of
    // being set to "unreadable" and back.
    changes_ = detail_->observeChanges([this] {
        // A recording that has been read keeps being refreshed while the screen is hidden, so the
        // widgets are current when it comes back.
        if (detail_->isShown() || detail_->recording()) refresh();
    });
}

RecordingDetailView::~RecordingDetailView() {
    // The subscription ends first, so that a change reported by disappear() cannot call refresh()
    // on a view being destroyed.
    changes_.reset();
    if (menu_) menu_->deleteLater();
    // Called here because a hide during the base class destructors no longer reaches this class's
    // hideEvent().
    detail_->disappear();
}

void RecordingDetailView::setDownloadStep(std::function<Task<void>(std::string id)> step) {
    detail_->setDownloadStep(std::move(step));
}

// A closed menu deletes itself a little later, so for a moment the pointer is still set although
// the menu is gone from the screen. The visibility check covers that moment, and the QPointer
// turns null after it.
QMenu* RecordingDetailView::openMenu() const {
    return menu_ && menu_->isVisible() ? menu_ : nullptr;
}

QMessageBox* RecordingDetailView::confirmation() const {
    return confirm_ && confirm_->isVisible() ? confirm_ : nullptr;
}

// isWindow() is asked before the parent because a window may have no parent, while a widget that
// is not a window has one. If the parent is still hidden, nothing is read here.
void RecordingDetailView::setVisible(bool visible) {
    // About to be shown: the recording is read and set into the widgets first, so the first
    // layout and show see the final contents (the editor filled while hidden) and are not done
    // over. Shown while its parent is hidden, the show event reads it instead.
    if (visible && isHidden() && (isWindow() || parentWidget()->isVisible())) {
        // appear() comes before refresh(), which shows what the model holds. showEvent() asks
        // isShown() so that the same work is not done a second time.
        detail_->appear();
        refresh();
    }
    QScrollArea::setVisible(visible);
}

void RecordingDetailView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // True when setVisible() could not prepare the screen, as when the parent was still hidden. A
    // window restored after being minimised skips this, because hideEvent() did not call
    // disappear() for it.
    if (!detail_->isShown()) {
        detail_->appear();
        refresh();
    }
}

void RecordingDetailView::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    // A window minimised keeps the screen; only leaving it stops playback.
    if (!event->spontaneous()) detail_->disappear();
}

// Called once, from the constructor. It sets up widgets, layouts and connections but no recording
// data; every state that depends on the recording is set in refresh().
void RecordingDetailView::build() {
    // Handed over empty: the scroll area measures what it is given at once.
    auto* canvas = new QWidget(this);
    setWidget(canvas);
    auto* centring = row(canvas, 0);
    auto* holder = new QWidget(canvas);
    holder->setMaximumWidth(kColumnWidth);
    // The holder has the stretch factor and takes the width up to its maximum; the two plain
    // stretches share what is left. In a viewport 1000 wide the column gets 720 and each side 140.
    centring->addStretch();
    centring->addWidget(holder, 1);
    centring->addStretch();
    auto* outer = column(holder, 16, 20);

    unreadable_ =
        named(textstyle::secondary(veltanText("rec.unreadable"), 1.0, holder), "rec.unreadable");
    unreadable_->hide();
    outer->addWidget(unreadable_);
    // All sections live in this one widget, so refresh() can swap the whole content for the
    // "unreadable" text in a single step.
    body_ = new QWidget(holder);
    outer->addWidget(body_);
    outer->addStretch();
    auto* sections = column(body_, 16);

    // Header.
    auto* header = new QWidget(body_);
    auto* headerLines = column(header, 4);
    date_ = footnote({}, true, header);
    date_->setObjectName(QStringLiteral("rec.date"));
    length_ = footnote({}, true, header);
    length_->setObjectName(QStringLiteral("rec.length"));
    // Set after footnote() has sized the label, because monospacedDigits() copies the size the
    // label has at this point.
    length_->setFont(monospacedDigits(length_));
    expired_ = named(footnote(veltanText("rec.audio_expired"), true, header), "rec.audio_expired");
    message_ = footnote({}, false, header);
    message_->setObjectName(QStringLiteral("rec.message"));
    setWarning(message_);
    busyRow_ = new QWidget(header);
    auto* busyLine = row(busyRow_, 8);
    auto* spinner = new QProgressBar(busyRow_);
    // Equal minimum and maximum make Qt draw a busy bar without a percentage, as the amount of
    // work is not known.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 6);
    step_ = footnote({}, false, busyRow_);
    step_->setObjectName(QStringLiteral("rec.step"));
    busyLine->addWidget(spinner, 0, Qt::AlignVCenter);
    busyLine->addWidget(step_, 1, Qt::AlignVCenter);
    // The casts are needed because the braced list mixes QLabel and QWidget pointers, and the loop
    // needs one common element type.
    for (QWidget* line :
         {static_cast<QWidget*>(date_), static_cast<QWidget*>(length_),
          static_cast<QWidget*>(expired_), static_cast<QWidget*>(message_), busyRow_}) {
        headerLines->addWidget(line);
    }
    sections->addWidget(header);

    // Job notice: orange at a tenth, rounded.
    auto* notice = new textstyle::Card(QPalette::ToolTipBase, 0.1, 10, body_);
    // The card was given the ToolTipBase role for its fill, so that role is recoloured in its own
    // palette. Tooltips elsewhere keep their colour.
    QPalette noticeColours = notice->palette();
    noticeColours.setColor(QPalette::ToolTipBase, textstyle::warningColor());
    notice->setPalette(noticeColours);
    notice_ = notice;
    notice_->setObjectName(QStringLiteral("rec.notice"));
    // Stays hidden and without a layout until refresh() has a job to report and calls
    // buildNotice().
    notice_->hide();
    sections->addWidget(notice_);

    // Player.
    player_ = new textstyle::Card(QPalette::PlaceholderText, 0.08, 12, body_);
    player_->setObjectName(QStringLiteral("rec.player"));
    auto* playerRow = row(player_, 14);
    // Replaces the zero margins that row() has just set, to keep the controls off the card's edge.
    playerRow->setContentsMargins(10, 10, 10, 10);
    // The name given here is also state: refresh() compares it with the key it wants to tell
    // whether the button shows play or pause.
    play_ = ScreenSymbol::iconButton("rec.play", veltanText("rec.play"), "play.fill", player_);
    play_->setFixedSize(32, 32);
    play_->setIconSize(QSize(24, 24));
    speed_ = new QToolButton(player_);
    ScreenSymbol::name(speed_, "rec.speed", veltanText("rec.speed"));
    speed_->setAutoRaise(true);
    speed_->setFont(monospacedDigits(speed_));
    playFailed_ = named(textstyle::wrapping(veltanText("rec.play_failed"), textstyle::kCaptionScale,
                                            false, player_),
                        "rec.play_failed");
    setWarning(playFailed_);
    download_ = ScreenSymbol::button("rec.download", veltanText("rec.download"),
                                     "icloud.and.arrow.down", player_);
    download_->setFlat(true);
    playerRow->addWidget(play_, 0, Qt::AlignVCenter);
    playerRow->addWidget(speed_, 0, Qt::AlignVCenter);
    playerRow->addStretch();
    playerRow->addWidget(playFailed_, 0, Qt::AlignVCenter);
    playerRow->addWidget(download_, 0, Qt::AlignVCenter);
    sections->addWidget(player_);
    QObject::connect(play_, &QToolButton::clicked, this, [this] { detail_->playOrPause(); });
    QObject::connect(speed_, &QToolButton::clicked, this, [this] { showSpeedMenu(); });
    QObject::connect(download_, &QPushButton::clicked, this, [this] { detail_->download(); });

    // Tab picker: segments.
    auto* picker = new QWidget(body_);
    auto* pickerRow = row(picker, 0);
    tabPicker_ = new SegmentedPicker(picker);
    // The position in allTabs ties three things together: the segment, tabs_[i] and pages_[i].
    // Both arrays have three slots and the pages below are transcript, minutes and original, so a
    // new tab or another order must be changed in all these places.
    for (std::size_t i = 0; i < RecordingDetailModel::allTabs.size(); ++i) {
        const RecordingDetailModel::Tab tab = RecordingDetailModel::allTabs[i];
        const std::string key = std::string("rec.tab.") + RecordingDetailModel::rawValue(tab);
        tabs_[i] = tabPicker_->addSegment(QString::fromStdString(key), veltanText(key));
    }
    // Passes the choice to the model without touching the pages. refresh() shows the page from the
    // model's tab, so the picker and the page follow the same value.
    tabPicker_->onChosen([this](int index) {
        detail_->setTab(RecordingDetailModel::allTabs[static_cast<std::size_t>(index)]);
    });
    pickerRow->addWidget(tabPicker_);
    pickerRow->addStretch();
    sections->addWidget(picker);

    // Transcript tab.
    pages_[0] = new QWidget(body_);
    auto* transcriptLines = column(pages_[0], 8);
    editorBox_ = new textstyle::Card(QPalette::PlaceholderText, 0.08, 10, pages_[0]);
    auto* editorLines = column(editorBox_, 0, 8);
    editor_ = new QPlainTextEdit(editorBox_);
    ScreenSymbol::name(editor_, "rec.tab.transcript", veltanText("rec.tab.transcript"));
    editor_->setObjectName(QStringLiteral("rec.editor"));
    editor_->setMinimumHeight(220);
    editor_->setFrameShape(QFrame::NoFrame);
    // The editor and its viewport leave their background unpainted so that the tint of the card
    // behind them shows through.
    editor_->viewport()->setAutoFillBackground(false);
    editor_->setAutoFillBackground(false);
    editorLines->addWidget(editor_);
    transcriptLines->addWidget(editorBox_);
    auto* transcriptButtons = new QWidget(pages_[0]);
    auto* transcriptRow = row(transcriptButtons, 8);
    save_ = ScreenSymbol::button("text.save", veltanText("text.save"), "", transcriptButtons);
    revert_ = ScreenSymbol::button("rec.revert", veltanText("rec.revert"), "", transcriptButtons);
    transcriptRow->addWidget(save_);
    transcriptRow->addWidget(revert_);
    transcriptRow->addStretch();
    transcriptLines->addWidget(transcriptButtons);
    noTranscript_ = named(textstyle::secondary(veltanText("rec.no_transcript"), 1.0, pages_[0]),
                          "rec.no_transcript");
    transcriptLines->addWidget(noTranscript_);
    sections->addWidget(pages_[0]);
    QObject::connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        // The draft set into the editor is the detail's already.
        if (settingDraft_) return;
        // Recorded before the model is told: the refresh() that setDraft() may cause then finds
        // the draft equal to shownDraft_ and leaves the editor alone. Otherwise each keystroke
        // could set the whole text again and lose the cursor and the undo history.
        shownDraft_ = editor_->toPlainText().toStdString();
        detail_->setDraft(shownDraft_);
    });
    QObject::connect(save_, &QPushButton::clicked, this, [this] { detail_->save(); });
    QObject::connect(revert_, &QPushButton::clicked, this, [this] { detail_->revert(); });

    // Minutes tab.
    pages_[1] = new QWidget(body_);
    // Starts hidden and empty. refresh() calls buildMinutes() when this tab is first the chosen
    // one.
    pages_[1]->hide();
    sections->addWidget(pages_[1]);

    // Original tab.
    pages_[2] = new QWidget(body_);
    pages_[2]->hide();
    sections->addWidget(pages_[2]);

    // Actions.
    auto* actions = new QWidget(body_);
    auto* actionLines = column(actions, 6);
    auto* exportBox = new QWidget(actions);
    auto* exportRow = row(exportBox, 12);
    export_ = ScreenSymbol::button("rec.export", veltanText("rec.export"), "square.and.arrow.up",
                                   exportBox);
    exporting_ = new QProgressBar(exportBox);
    exporting_->setObjectName(QStringLiteral("rec.exporting"));
    exporting_->setRange(0, 0);
    exporting_->setTextVisible(false);
    exporting_->setFixedSize(48, 6);
    exportRow->addWidget(export_, 0, Qt::AlignVCenter);
    exportRow->addWidget(exporting_, 0, Qt::AlignVCenter);
    exportRow->addStretch();
    actionLines->addWidget(exportBox);
    exportFailed_ =
        named(footnote(veltanText("rec.export.failed"), false, actions), "rec.export.failed");
    setWarning(exportFailed_);
    actionLines->addWidget(exportFailed_);
    // One row for both buttons, so refresh() can show or hide the audio actions together.
    audioRow_ = new QWidget(actions);
    auto* audioButtons = row(audioRow_, 12);
    retranscribe_ =
        ScreenSymbol::button("rec.retranscribe", veltanText("rec.retranscribe"), "", audioRow_);
    deleteAudio_ =
        ScreenSymbol::button("rec.delete_audio", veltanText("rec.delete_audio"), "", audioRow_);
    destructive(deleteAudio_);
    audioButtons->addWidget(retranscribe_);
    audioButtons->addWidget(deleteAudio_);
    audioButtons->addStretch();
    actionLines->addWidget(audioRow_);
    sections->addWidget(actions);
    QObject::connect(export_, &QPushButton::clicked, this, [this] { showExportMenu(); });
    QObject::connect(retranscribe_, &QPushButton::clicked, this,
                     [this] { detail_->retranscribe(); });
    QObject::connect(deleteAudio_, &QPushButton::clicked, this, [this] { confirmAudioDelete(); });
}

// Most recordings never have a job: the notice's contents (symbols looked up in the icon
// theme) are made the first time one shows.
void RecordingDetailView::buildNotice() {
    // Must run just once, as the notice can take one layout. refresh() makes sure of it by testing
    // expiredTitle_, which is null until this function has set it.
    auto* noticeLines = column(notice_, 8, 12);
    expiredTitle_ = ScreenSymbol::label("rec.expired_notice", veltanText("rec.expired_notice"),
                                        "exclamationmark.triangle", notice_);
    interruptedTitle_ =
        ScreenSymbol::label("rec.interrupted_notice", veltanText("rec.interrupted_notice"),
                            "exclamationmark.triangle", notice_);
    // Both titles are made, and refresh() shows one of them: the expired title for an expired job,
    // the interrupted one otherwise.
    for (QWidget* title : {expiredTitle_, interruptedTitle_}) {
        setWarning(title);
        textstyle::style(title, kFootnoteScale, false);
        noticeLines->addWidget(title);
    }
    noticeError_ = textstyle::secondary({}, textstyle::kCaptionScale, notice_);
    noticeError_->setObjectName(QStringLiteral("rec.notice.error"));
    noticeLines->addWidget(noticeError_);
    auto* noticeButtons = new QWidget(notice_);
    auto* noticeRow = row(noticeButtons, 8);
    processAgain_ = ScreenSymbol::button("rec.process_again", veltanText("rec.process_again"), "",
                                         noticeButtons);
    resume_ = ScreenSymbol::button("rec.resume", veltanText("rec.resume"), "", noticeButtons);
    dismiss_ = ScreenSymbol::button("rec.dismiss", veltanText("rec.dismiss"), "", noticeButtons);
    destructive(dismiss_);
    noticeRow->addWidget(processAgain_);
    noticeRow->addWidget(resume_);
    noticeRow->addWidget(dismiss_);
    noticeRow->addStretch();
    noticeLines->addWidget(noticeButtons);
    QObject::connect(processAgain_, &QPushButton::clicked, this,
                     [this] { detail_->processAgain(); });
    QObject::connect(resume_, &QPushButton::clicked, this, [this] { detail_->resume(); });
    QObject::connect(dismiss_, &QPushButton::clicked, this, [this] { detail_->dismiss(); });
}

// The minutes tab's controls (the info button among them) are made when it is first chosen.
void RecordingDetailView::buildMinutes() {
    // minutesText_ being null is refresh()'s sign that the tab has not been built, so it has to be
    // set here.
    auto* minutesLines = column(pages_[1], 8);
    minutesText_ = readingText(pages_[1]);
    minutesText_->setObjectName(QStringLiteral("rec.minutes"));
    noMinutes_ =
        named(textstyle::secondary(veltanText("rec.no_minutes"), 1.0, pages_[1]), "rec.no_minutes");
    minutesLines->addWidget(minutesText_);
    minutesLines->addWidget(noMinutes_);
    auto* minutesControls = new QWidget(pages_[1]);
    auto* minutesRow = row(minutesControls, 8);
    format_ = new QComboBox(minutesControls);
    ScreenSymbol::name(format_, "rec.format", veltanText("rec.format"));
    // Shown, and the box's buddy: a screen reader here reads a combo box by its value and
    // takes what it sets from its label.
    QLabel* formatLabel = ScreenSymbol::plainText(veltanText("rec.format"), minutesControls);
    formatLabel->setObjectName(QStringLiteral("rec.format.label"));
    formatLabel->setBuddy(format_);
    for (const char* value : RecordingDetailModel::formats) {
        // The visible text is translated and the raw format value goes along as item data. The
        // handler below and findData() in refresh() work with that value, so neither depends on
        // the language or the order of the items.
        format_->addItem(veltanText(std::string("rec.format.") + value),
                         QString::fromLatin1(value));
    }
    makeMinutes_ = ScreenSymbol::button("rec.make_minutes", veltanText("rec.make_minutes"), "",
                                        minutesControls);
    minutesRow->addWidget(formatLabel);
    minutesRow->addWidget(format_);
    minutesRow->addWidget(makeMinutes_);
    minutesRow->addWidget(new VeltanInfoButton("minutes", minutesControls));
    minutesRow->addStretch();
    minutesLines->addWidget(minutesControls);
    // activated is sent for a choice by the user, not for setCurrentIndex(), so the index
    // refresh() sets is not reported back to the model as a choice.
    QObject::connect(format_, &QComboBox::activated, this, [this](int index) {
        detail_->setFormat(format_->itemData(index).toString().toStdString());
    });
    QObject::connect(makeMinutes_, &QPushButton::clicked, this, [this] { detail_->makeMinutes(); });
}

// Like the minutes tab, the original text's tab is made when first chosen.
void RecordingDetailView::buildOriginal() {
    // As with the minutes, originalText_ being set marks the tab as built and prevents a second
    // layout.
    auto* originalLines = column(pages_[2], 8);
    originalText_ = readingText(pages_[2]);
    originalText_->setObjectName(QStringLiteral("rec.original"));
    noOriginal_ = named(textstyle::secondary(veltanText("rec.no_original"), 1.0, pages_[2]),
                        "rec.no_original");
    originalLines->addWidget(originalText_);
    originalLines->addWidget(noOriginal_);
}

// Brings all widgets in line with the model, whatever has changed. It may run often: labels and
// visibility are compared before they are set, so a call without changes costs little and disturbs
// neither selection nor cursor.
void RecordingDetailView::refresh() {
    const RecordingDetailModel& d = *detail_;
    const std::optional<Recording>& recording = d.recording();
    const QString title = qs(d.title());
    if (windowTitle() != title) setWindowTitle(title);
    // While the first read runs in the pool, neither the body nor "unreadable" shows.
    showIf(unreadable_, d.isLoaded() && !recording);
    showIf(body_, recording.has_value());
    // Without a recording the body is hidden and its widgets keep their former contents.
    // Everything below relies on `recording` holding a value.
    if (!recording) return;
    const RecordingsModel& model = *d.model();

    // Header.
    setLabel(date_, d.dateLine());
    setLabel(length_, d.lengthText());
    showIf(expired_, recording->audioExpired);
    const std::optional<std::string>& message = model.message().value();
    setLabel(message_, message.value_or(""));
    showIf(message_, message.has_value());
    setLabel(step_, model.stepText().value());
    showIf(busyRow_, d.isBusyHere());

    // Job notice.
    const bool expiredJob = d.recovery() == RecordingRecovery::expired;
    // Built before the notice is shown, so its first layout already has the contents, and ahead of
    // the block below, which fills them in.
    if (d.showsJobNotice() && !expiredTitle_) buildNotice();
    showIf(notice_, d.showsJobNotice());
    // Until a first job has shown there are no notice widgets to set. Once built they are kept up
    // to date even while the notice is hidden.
    if (expiredTitle_) {
        showIf(expiredTitle_, expiredJob);
        showIf(interruptedTitle_, !expiredJob);
        const std::string failure = d.jobMessage();
        setLabel(noticeError_, failure);
        showIf(noticeError_, !failure.empty());
        showIf(processAgain_, expiredJob);
        showIf(resume_, !expiredJob);
    }

    // Player.
    showIf(player_, d.showsPlayer());
    const bool playing = d.player().isPlaying().value();
    const char* playKey = playing ? "rec.pause" : "rec.play";
    // The object name remembers which of the two states is showing, so the name, tooltip and
    // symbol are replaced together and just when playback starts or stops.
    if (play_->objectName() != QLatin1String(playKey)) {
        ScreenSymbol::name(play_, playKey, veltanText(playKey));
        play_->setToolTip(veltanText(playKey));
        ScreenSymbol::setSymbol(play_, playing ? "pause.fill" : "play.fill");
    }
    const QString rate = qs(RecordingDetailModel::rateText(d.player().rate().value()));
    if (speed_->text() != rate) speed_->setText(rate);
    showIf(playFailed_, d.player().failed().value());
    showIf(download_, d.hasRemotePart());
    download_->setEnabled(!d.isBusy());

    // Tabs.
    if (d.tab() == RecordingDetailModel::Tab::minutes && !minutesText_) buildMinutes();
    if (d.tab() == RecordingDetailModel::Tab::original && !originalText_) buildOriginal();
    // Sets the segment and the page from the same comparison, so the page of the old tab is hidden
    // in the same pass that shows the new one.
    for (std::size_t i = 0; i < RecordingDetailModel::allTabs.size(); ++i) {
        const bool chosen = RecordingDetailModel::allTabs[i] == d.tab();
        if (chosen) tabPicker_->setCurrent(static_cast<int>(i));
        showIf(pages_[i], chosen);
    }

    // Transcript.
    const bool transcript = recording->hasTranscript();
    showIf(editorBox_, transcript);
    // The parent is the row holding Save and Revert, so both go when there is no transcript.
    // Revert is also shown or hidden on its own below.
    showIf(save_->parentWidget(), transcript);
    showIf(noTranscript_, !transcript);
    // Text typed by the user is in shownDraft_ already and is skipped. A draft changed elsewhere
    // differs: with "abc" in the editor and "ab" in the model after a revert, the editor is set to
    // "ab".
    if (d.draft() != shownDraft_) {
        // Keeps the model's text, not the editor's reading of it. The editor may turn line ends
        // into its own form, and comparing with that would set the text again on each refresh.
        shownDraft_ = d.draft();
        // setPlainText() sends textChanged before it returns. The flag makes that handler ignore
        // it, so loading a draft is not passed to the model as an edit.
        settingDraft_ = true;
        editor_->setPlainText(qs(shownDraft_));
        settingDraft_ = false;
    }
    save_->setEnabled(d.canSave());
    showIf(revert_, d.showsRevert());

    // Minutes.
    if (minutesText_) {
        // The texts of a hidden tab wait until it is chosen: a long one costs a text layout.
        const bool hasMinutes = recording->minutes.has_value();
        if (d.tab() == RecordingDetailModel::Tab::minutes) {
            setLabel(minutesText_, hasMinutes ? recording->minutes->text : "");
        }
        showIf(minutesText_, hasMinutes);
        showIf(noMinutes_, !hasMinutes);
        const int formatIndex = format_->findData(qs(d.format()));
        // findData() gives -1 for a format that is not in the list, and the box then keeps its
        // present choice.
        if (formatIndex >= 0 && format_->currentIndex() != formatIndex) {
            format_->setCurrentIndex(formatIndex);
        }
        const char* makeKey = hasMinutes ? "rec.remake_minutes" : "rec.make_minutes";
        // As with the play button, the object name tells which wording is showing. The visible
        // text is set as well, since this button is labelled with words.
        if (makeMinutes_->objectName() != QLatin1String(makeKey)) {
            ScreenSymbol::name(makeMinutes_, makeKey, veltanText(makeKey));
            makeMinutes_->setText(veltanText(makeKey));
        }
        makeMinutes_->setEnabled(d.canMakeMinutes());
    }

    // Original.
    if (originalText_) {
        const bool hasOriginal = !recording->original.empty();
        if (d.tab() == RecordingDetailModel::Tab::original)
            setLabel(originalText_, recording->original);
        showIf(originalText_, hasOriginal);
        showIf(noOriginal_, !hasOriginal);
    }

    // Actions.
    const RecordingExporter& exporter = d.exporter();
    export_->setEnabled(exporter.isIdle());
    showIf(exporting_, exporter.isRendering().value());
    showIf(exportFailed_, exporter.exportFailed().value());
    showIf(audioRow_, d.showsAudioActions());
    retranscribe_->setEnabled(!d.isBusy());
    // Withdraws an open delete question when the audio actions go away, so it cannot be answered
    // for audio the screen no longer offers.
    if (!d.showsAudioActions() && confirm_) confirm_->close();

    // Runs at the end of each full refresh and can be repeated freely, because presentSave()
    // remembers which request it has handled.
    presentSave();
}

void RecordingDetailView::showSpeedMenu() {
    if (menu_) menu_->close();
    auto* menu = new QMenu(veltanText("rec.speed"), this);
    menu->setObjectName(QStringLiteral("rec.speed.menu"));
    // The menu is made anew for each opening and deletes itself when closed, which sets menu_ to
    // null.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const float current = detail_->player().rate().value();
    for (float rate : RecordingDetailModel::rates) {
        const QString text = qs(RecordingDetailModel::rateText(rate));
        QAction* choice = menu->addAction(text);
        choice->setObjectName(text);
        choice->setCheckable(true);
        // The comparison is exact, so an entry is ticked when the player's rate is the very same
        // float as one in the list. For a rate outside the list no entry is ticked.
        choice->setChecked(rate == current);
        QObject::connect(choice, &QAction::triggered, this,
                         [this, rate] { detail_->setRate(rate); });
    }
    menu_ = menu;
    // popup() returns at once and the choice arrives later through triggered. The point is the
    // button's lower left corner in screen coordinates.
    menu->popup(speed_->mapToGlobal(QPoint(0, speed_->height())));
}

void RecordingDetailView::showExportMenu() {
    if (!detail_->exporter().isIdle()) return;
    if (menu_) menu_->close();
    auto* menu = new QMenu(veltanText("rec.export"), this);
    menu->setObjectName(QStringLiteral("rec.export.menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Empty before the first entry, so no separator comes first. After that one is added whenever
    // the kind changes: transcript, transcript, minutes gives a single line before minutes. The
    // entries must therefore come grouped by kind.
    std::optional<RecordingExportKind> section;
    for (const auto& [kind, format] : detail_->exportEntries()) {
        if (section && *section != kind) menu->addSeparator();
        section = kind;
        const char* key = exportKey(kind, format);
        QAction* entry = menu->addAction(veltanText(key));
        entry->setObjectName(QString::fromLatin1(key));
        // The loop's names are structured bindings, so their values are copied into captures of
        // their own. The choice is made long after the loop has ended.
        QObject::connect(entry, &QAction::triggered, this, [this, kind = kind, format = format] {
            // Asked again because the menu stays open while other events run, and an export may
            // have begun since it was opened.
            if (detail_->exporter().isIdle()) detail_->startExport(kind, format);
        });
    }
    menu_ = menu;
    menu->popup(export_->mapToGlobal(QPoint(0, export_->height())));
}

void RecordingDetailView::confirmAudioDelete() {
    // One question at a time: a second click while the box exists is ignored.
    if (confirm_) return;
    Confirmation question;
    question.name = "rec.delete_audio_title";
    question.title = veltanText("rec.delete_audio_title");
    question.boldTitle = false;
    question.detail = veltanText("rec.delete_audio_detail");
    question.choices = {{"rec.delete_audio.confirm", veltanText("rec.delete_audio"), true}};
    question.cancel = {"rec.delete_audio.cancel", defaultText("action.cancel"), false};
    // The answer may come after the view is gone. The guarded pointer is then null and the
    // callback does nothing.
    QPointer<RecordingDetailView> self(this);
    // `picked` is the index into question.choices, where 0 is the delete button. Other values
    // delete nothing.
    QMessageBox* box = openConfirmation(this, question, [self](int picked) {
        if (self && picked == 0) self->detail_->deleteAudio();
    });
    // The name must be the one given in question.choices above, because destructive() uses the
    // button found without checking for null.
    destructive(box->findChild<QPushButton*>(QStringLiteral("rec.delete_audio.confirm")));
    confirm_ = box;
}

void RecordingDetailView::presentSave() {
    const std::optional<RecordingExporter::ExportRequest>& request =
        detail_->exporter().exportRequest().value();
    // refresh() comes here again and again while the same request is pending. The stored id lets
    // one dialog open for each request, and a new export brings a new id.
    if (!request || presented_ == request->id) return;
    // Stored before the dialog opens, so a refresh() that runs in the meantime does not open a
    // second one.
    presented_ = request->id;
    FilePanel::Request ask;
    ask.title = veltanText("rec.export");
    ask.suggestedName = request->name.empty() ? QStringLiteral("recording") : qs(request->name);
    // The length is passed along with the data, so the extension's text does not have to end in a
    // null character.
    ask.suffix = QString::fromLatin1(extension(request->format).data(),
                                     static_cast<int>(extension(request->format).size()));
    const QMimeType type = QMimeDatabase().mimeTypeForName(qs(request->type));
    // For a type the MIME database does not know, the filter stays at its default.
    if (type.isValid()) ask.filter = type.filterString();
    // A weak pointer, so an open dialog does not keep the detail model alive after the screen has
    // gone. The answer is then dropped.
    std::weak_ptr<RecordingDetailModel> weak = detail_;
    FilePanel::save(this, std::move(ask), [weak](std::optional<std::filesystem::path> chosen) {
        auto detail = weak.lock();
        if (!detail) return;
        if (chosen) {
            detail->exporter().saveTo(*chosen);
        } else {
            // An empty path means that no file was chosen. The exporter is told in this case too,
            // so that it does not go on waiting for an answer.
            detail->exporter().exporterFinished(nullptr, true);
        }
    });
}

}  // namespace dovra
