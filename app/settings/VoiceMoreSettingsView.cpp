/*
 * Lays out on-device recognition, personalization and the kept-audio controls in one scrolling
 * column. The audio switch and the delete button only call the page model; the model reports a
 * change, and refresh() then updates the widgets and opens the deletion question if one is
 * pending. Showing the page calls appear() first, so the archive's flag is read before it is
 * drawn. Candidate languages take the same path from the stored preferences to the on-device
 * section.
 */
#include "settings/VoiceMoreSettingsView.hpp"

#include "ui/ScreenPalette.hpp"

#include "account/PersonalizationReadingSheet.hpp"
#include "account/PersonalizationView.hpp"
#include "account/ReadingModel.hpp"
#include "account/SpeakerRegionSheet.hpp"
#include "auth/DovraAccount.hpp"
#include "help/SectionHeader.hpp"
#include "settings/OfflineInputModel.hpp"
#include "settings/OfflineInputView.hpp"
#include "settings/VoiceMoreSettingsModel.hpp"
#include "ui/Confirmation.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace dovra {
namespace {

constexpr double kCardOpacity = 0.08;
constexpr int kCardRadius = 10;
constexpr int kCardInset = 12;

// Makes a rounded card and hands back two things: the card itself, to be placed in the column, and
// through rows its layout, to be filled by the caller. The rows pointer must not be null.
QWidget* card(QWidget* parent, QVBoxLayout** rows) {
    auto* box = new textstyle::Card(QPalette::PlaceholderText, kCardOpacity, kCardRadius, parent);
    *rows = new QVBoxLayout(box);
    (*rows)->setContentsMargins(kCardInset, kCardInset, kCardInset, kCardInset);
    (*rows)->setSpacing(8);
    return box;
}

}  // namespace

// The dependencies are completed first, then the page model is made, then the widgets, and the
// change subscription comes last because refresh() uses offline_, keepAudio_ and error_ without
// checking them.
VoiceMoreSettingsView::VoiceMoreSettingsView(std::shared_ptr<DovraAccount> account,
                                             ScreenContext context, QWidget* parent)
    : QWidget(parent), account_(std::move(account)), context_(std::move(context)) {
    setObjectName(QStringLiteral("settings.more"));
    setWindowTitle(veltanText("settings.more"));
    // Falls back to the account's defaults when the context brings none. This has to happen before
    // the on-device section's dependencies are filled from context_ below.
    if (!context_.defaults) context_.defaults = account_->defaults();
    page_ = VoiceMoreSettingsModel::create(account_, context_.queue);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);

    // 1. On-device recognition.
    OfflineInputModel::Dependencies offline;
    offline.defaults = context_.defaults;
    offline.queue = context_.queue;
    offline.pool = context_.pool;
    QVBoxLayout* offlineRows = nullptr;
    column->addWidget(card(content, &offlineRows));
    // The section starts with the languages stored now; refresh() hands it the current list again
    // at every change.
    offline_ = new OfflineInputView(
        OfflineInputModel::create(page_->offlineLanguages(), std::move(offline)), context_.clock,
        content);
    offlineRows->addWidget(offline_);

    // 2. Personalization, with the guided reading on this program's microphone.
    ReadingModel::Dependencies reading;
    reading.account = account_;
    reading.queue = context_.queue;
    reading.clock = context_.clock;
    reading.pool = context_.pool;
    reading.microphone = context_.microphone;
    reading.temporary = context_.temporaryFolder;
    column->addWidget(new PersonalizationView(account_, std::move(reading), content));

    // 3. Dictation audio.
    QVBoxLayout* audio = nullptr;
    QWidget* audioCard = card(content, &audio);
    audio->addWidget(sectionHeader("history.audio.title", "dictation_audio", audioCard));
    keepAudio_ = new QCheckBox(veltanText("settings.dictation_audio"), audioCard);
    ScreenSymbol::name(keepAudio_, "settings.dictation_audio",
                       veltanText("settings.dictation_audio"));
    // Connected to toggled, which setChecked also sends. refresh() must therefore block the box's
    // signals when it sets the tick, or showing a value would write it to the archive.
    connect(keepAudio_, &QCheckBox::toggled, this, [this](bool on) { page_->setKeepAudio(on); });
    audio->addWidget(keepAudio_, 0, Qt::AlignLeft);
    delete_ =
        ScreenSymbol::button("settings.dictation_audio.delete",
                             veltanText("settings.dictation_audio.delete"), "trash", audioCard);
    delete_->setPalette(
        screenpalette::withText(delete_->palette(), screenpalette::Tone::destructive));
    // Nothing is deleted by this click. It only sets the model's question flag, which refresh()
    // answers by opening the confirmation.
    connect(delete_, &QPushButton::clicked, this, [this] { page_->askDelete(); });
    audio->addWidget(delete_, 0, Qt::AlignLeft);
    error_ = textstyle::wrapping({}, textstyle::kCaptionScale, false, audioCard);
    error_->setObjectName(QStringLiteral("settings.dictation_audio.error"));
    QPalette orange = error_->palette();
    orange.setColor(QPalette::WindowText, textstyle::warningColor());
    error_->setPalette(orange);
    audio->addWidget(error_);
    column->addWidget(audioCard);
    column->addStretch(1);

    scroll->setWidget(content);
    outer->addWidget(scroll);
    // The callback captures this, so the subscription is kept as a member and ends with the view.
    changes_ = page_->observeChanges([this] { refresh(); });
}

// The confirmation is opened on the window, so it could outlast this view. It is deleted through
// the event loop rather than at once, which also holds if the view goes while the box is still
// handling an event.
VoiceMoreSettingsView::~VoiceMoreSettingsView() {
    if (confirmation_) confirmation_->deleteLater();
}

QMessageBox* VoiceMoreSettingsView::confirmation() const { return confirmation_.data(); }

// appear() reads the archive's flag into the model, and the direct refresh() then shows it without
// waiting for the change notice.
void VoiceMoreSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    page_->appear();
    refresh();
}

// Brings the widgets in line with the page model. If the user turns the switch on and the archive
// throws, the model still holds false, so the tick is taken off again here and the error appears
// below it.
void VoiceMoreSettingsView::refresh() {
    offline_->section()->setConfigured(page_->offlineLanguages());
    {
        // Without the blocker, setChecked would send toggled and call setKeepAudio() again.
        const QSignalBlocker quiet(keepAudio_);
        keepAudio_->setChecked(page_->keepAudio());
    }
    const std::optional<std::string>& error = page_->audioError();
    error_->setVisible(error.has_value());
    error_->setText(QString::fromStdString(error.value_or("")));

    // refresh() can run many times while the question is open; the pointer test keeps each of
    // those runs from opening another box.
    if (page_->deleteAudio() && !confirmation_) {
        Confirmation question;
        question.name = "settings.dictation_audio.confirm";
        question.title = veltanText("settings.dictation_audio.confirm");
        question.choices = {{"settings.dictation_audio.delete.confirm",
                             veltanText("settings.dictation_audio.delete"), true}};
        question.cancel = Confirmation::cancelChoice();
        // The answer can come after this page has gone, so the callback holds the model weakly and
        // does not touch the view.
        std::weak_ptr<VoiceMoreSettingsModel> weak = page_;
        confirmation_ = openConfirmation(window(), question, [weak](int picked) {
            auto page = weak.lock();
            if (!page) return;
            // The picked number is the place in question.choices, where the destructive button is
            // the only entry, at 0. Any other value counts as a refusal and deletes nothing.
            if (picked == 0) {
                page->confirmDelete();
            } else {
                page->dismissDelete();
            }
        });
    }
}

}  // namespace dovra
