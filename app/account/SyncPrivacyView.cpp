/*
 * Draws a settings page from a shared model and turns the user's clicks into calls on that model.
 * The constructor builds the widgets once, fills them, then subscribes; from then on each change
 * notice runs a full redraw and opens the confirmations the model asks for. Click handlers never
 * write the new value into a widget: they call the model and redraw, so a control falls back to
 * the stored value until a later read brings the new one. Dialog answers go to the model through
 * weak pointers, without touching the view. The view's own state is little more than whether the
 * details are unfolded.
 */
#include "account/SyncPrivacyView.hpp"

#include "ui/ScreenPalette.hpp"

#include "account/SyncPrivacyModel.hpp"
#include "auth/DovraAccount.hpp"
#include "help/SectionHeader.hpp"
#include "ui/Confirmation.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/TextStyle.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <string>
#include <utility>
#include <vector>

namespace dovra {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Notes and messages are footnote size: the quieter colour for notes, orange for failures.
QLabel* note(const char* name, QWidget* parent) {
    // The label starts empty; the caller fills it through setText, so that the accessible name is
    // set along with the text.
    QLabel* label = textstyle::secondary(QString(), textstyle::kCaptionScale, parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

QLabel* warning(const char* name, QWidget* parent) {
    QLabel* label = textstyle::wrapping(QString(), textstyle::kCaptionScale, false, parent);
    label->setObjectName(QString::fromLatin1(name));
    // A widget's palette can't be edited in place, so a copy is changed and set back.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, textstyle::warningColor());
    label->setPalette(palette);
    return label;
}

// Sets both together because the accessible name doesn't follow a later change of text; a screen
// reader would otherwise keep announcing the old pending count or error.
void setText(QLabel* label, const QString& text) {
    label->setText(text);
    label->setAccessibleName(text);
}

// The key serves twice, as the text to look up and as the object name, so the name stays the same
// in every language.
QCheckBox* toggle(const char* key, QWidget* parent) {
    auto* box = new QCheckBox(veltanText(key), parent);
    box->setObjectName(QString::fromLatin1(key));
    box->setAccessibleName(box->text());
    return box;
}

QPushButton* button(const char* key, QWidget* parent) {
    auto* made = new QPushButton(veltanText(key), parent);
    made->setObjectName(QString::fromLatin1(key));
    made->setAccessibleName(made->text());
    // Inside a dialog a push button is auto-default, and Enter could then press it; these buttons
    // act only when pressed themselves.
    made->setAutoDefault(false);
    return made;
}

// A picker row: its label at the leading edge, the choices (tagged with their days) at the
// trailing edge.
template <std::size_t N>
QComboBox* picker(const char* key, const std::array<int, N>& choices, QWidget* parent,
                  QVBoxLayout* into) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(veltanText(key), row);
    auto* box = new QComboBox(row);
    box->setObjectName(QString::fromLatin1(key));
    box->setAccessibleName(label->text());
    label->setBuddy(box);
    // The days travel as item data, so nothing depends on the order of the choices or on their
    // wording: 0 shows the "retention.never" text and carries 0. The click handlers read the days
    // back with itemData, and redraw finds the row with findData.
    for (int days : choices) box->addItem(qs(SyncPrivacyModel::retentionLabel(days)), days);
    layout->addWidget(label);
    layout->addStretch();
    layout->addWidget(box);
    into->addWidget(row);
    return box;
}

// A confirmation titled and detailed by keys, each choice named by its key.
QMessageBox* confirmation(QWidget* parent, const char* titleKey, const char* detailKey,
                          const std::vector<Confirmation::Choice>& choices,
                          std::function<void(int picked)> answered) {
    // The answer comes back as an index into `choices`, in the order the caller listed them; the
    // callers take every other value as a cancel.
    Confirmation question;
    question.name = titleKey;
    question.title = veltanText(titleKey);
    question.detail = veltanText(detailKey);
    question.choices = choices;
    question.cancel = {"sync.cancel", veltanText("sync.cancel"), false};
    question.icon = QMessageBox::NoIcon;
    return openConfirmation(parent, question, std::move(answered));
}

Confirmation::Choice choice(const char* key, bool destructive) {
    return {key, veltanText(key), destructive};
}

}  // namespace

SyncPrivacyView::SyncPrivacyView(std::shared_ptr<DovraAccount> account,
                                 std::shared_ptr<MainQueue> queue, std::shared_ptr<ThreadPool> pool,
                                 QWidget* parent)
    : QScrollArea(parent),
      screen_(SyncPrivacyModel::create(std::move(account), std::move(queue), std::move(pool))) {
    setObjectName(QStringLiteral("sync.page"));
    setWindowTitle(veltanText("sync.title"));
    setAccessibleName(windowTitle());
    // Lets the page follow the width of the viewport, so the wrapping labels reflow instead of
    // being cut off.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The order matters: redraw dereferences the widgets that build creates, and the subscription
    // comes last so that a notice always meets a finished page.
    build();
    redraw();
    // The callback holds a plain `this`, which is sound only while the subscription lives; the
    // destructor ends it before the widgets go.
    changes_ = screen_->observeChanges([this] {
        redraw();
        syncDialogs();
    });
}

// The model lives on while an action runs; this view stops hearing it.
SyncPrivacyView::~SyncPrivacyView() { changes_.reset(); }

// Reads again on each showing, since the stored state may have changed while the page was hidden.
// Nothing is redrawn here; the result arrives as a change notice.
void SyncPrivacyView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    screen_->refresh();
}

void SyncPrivacyView::build() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);

    QLabel* title =
        textstyle::wrapping(veltanText("sync.title"), textstyle::kTitle3Scale, true, page);
    title->setObjectName(QStringLiteral("sync.title"));
    title->setAccessibleName(title->text());
    layout->addWidget(title);

    // --- sync ---
    layout->addSpacing(6);
    layout->addWidget(sectionHeader("sync.header", "sync", page));
    device_ = toggle("sync.device", page);
    // `clicked` comes from the user only, not from setChecked, so redraw can set the box without
    // starting another action. Qt has already flipped the box when this runs; with sync off, a
    // click passes true, deviceOn() is still false, and redraw unchecks it until the action's
    // refresh is shown.
    connect(device_, &QCheckBox::clicked, this, [this](bool on) {
        screen_->setDeviceEnabled(on);
        redraw();
    });
    layout->addWidget(device_);
    pausedNote_ = note("sync.device_paused", page);
    setText(pausedNote_, veltanText("sync.device_paused"));
    layout->addWidget(pausedNote_);

    details_ = new QToolButton(page);
    details_->setObjectName(QStringLiteral("sync.details"));
    details_->setText(veltanText("sync.details"));
    details_->setAccessibleName(details_->text());
    details_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    details_->setArrowType(Qt::RightArrow);
    details_->setAutoRaise(true);
    // A disclosure, not a toggle: it reads as a row that opens, never as a pressed button.
    connect(details_, &QToolButton::clicked, this, [this] {
        // The unfolded state lives in the view alone and starts closed; redraw combines it with
        // the paused state to decide whether the box shows.
        detailsOpen_ = !detailsOpen_;
        details_->setArrowType(detailsOpen_ ? Qt::DownArrow : Qt::RightArrow);
        redraw();
    });
    layout->addWidget(details_);

    detailsBox_ = new QWidget(page);
    auto* details = new QVBoxLayout(detailsBox_);
    details->setContentsMargins(18, 0, 0, 0);
    settings_ = toggle("sync.settings", detailsBox_);
    connect(settings_, &QCheckBox::clicked, this, [this](bool on) {
        screen_->setSettings(on);
        redraw();
    });
    text_ = toggle("sync.text", detailsBox_);
    // Switching on only raises the question about existing texts, so redraw returns the box to
    // off. The dialog itself opens from the change notice, through syncDialogs.
    connect(text_, &QCheckBox::clicked, this, [this](bool on) {
        screen_->setText(on);
        redraw();
    });
    audio_ = toggle("sync.audio", detailsBox_);
    connect(audio_, &QCheckBox::clicked, this, [this](bool on) {
        screen_->setAudio(on);
        redraw();
    });
    audioNote_ = note("sync.audio_needs_text", detailsBox_);
    setText(audioNote_, veltanText("sync.audio_needs_text"));
    details->addWidget(settings_);
    details->addWidget(text_);
    details->addWidget(audio_);
    details->addWidget(audioNote_);

    pendingRow_ = new QWidget(detailsBox_);
    auto* pendingLayout = new QHBoxLayout(pendingRow_);
    pendingLayout->setContentsMargins(0, 0, 0, 0);
    pending_ = note("sync.pending", pendingRow_);
    pending_->setWordWrap(false);
    syncNow_ = button("sync.now", pendingRow_);
    // No redraw is needed after a plain button, as it has no checked state to put back; the
    // model's notice brings the rest.
    connect(syncNow_, &QPushButton::clicked, this, [this] { screen_->syncNow(); });
    pendingLayout->addWidget(pending_);
    pendingLayout->addStretch();
    pendingLayout->addWidget(syncNow_);
    details->addWidget(pendingRow_);
    erase_ = button("sync.erase", detailsBox_);
    connect(erase_, &QPushButton::clicked, this, [this] { screen_->askErase(); });
    erase_->setPalette(
        screenpalette::withText(erase_->palette(), screenpalette::Tone::destructive));
    // The stretch keeps the button at its natural width instead of filling the column.
    auto* eraseRow = new QHBoxLayout;
    eraseRow->addWidget(erase_);
    eraseRow->addStretch();
    details->addLayout(eraseRow);
    layout->addWidget(detailsBox_);

    error_ = warning("sync.error", page);
    layout->addWidget(error_);
    message_ = warning("sync.message", page);
    layout->addWidget(message_);

    // --- retention ---
    layout->addSpacing(12);
    layout->addWidget(sectionHeader("retention.header", "retention", page));
    audioRetention_ = picker("retention.title", DovraAccount::audioRetentionChoices, page, layout);
    // `activated` fires only for a pick by the user, so the setCurrentIndex calls in redraw don't
    // store anything.
    connect(audioRetention_, &QComboBox::activated, this, [this](int index) {
        screen_->pickAudioRetention(audioRetention_->itemData(index).toInt());
        redraw();
    });
    textRetention_ =
        picker("retention.text_title", DovraAccount::textRetentionChoices, page, layout);
    // A pick of 0 is applied at once, while any other value waits for confirmation. Redraw puts
    // the picker back on the stored value, and syncDialogs then opens the question without waiting
    // for the notice.
    connect(textRetention_, &QComboBox::activated, this, [this](int index) {
        screen_->pickTextRetention(textRetention_->itemData(index).toInt());
        redraw();
        syncDialogs();
    });

    // --- recovery ---
    layout->addSpacing(12);
    layout->addWidget(sectionHeader("recovery.header", "recovery", page));
    recovery_ = toggle("recovery.auto", page);
    connect(recovery_, &QCheckBox::clicked, this, [this](bool on) {
        screen_->setAutoRecovery(on);
        redraw();
    });
    layout->addWidget(recovery_);

    layout->addStretch();
    // Comes last because a scroll area needs the page's layout in place before it takes the page;
    // it also takes ownership of it.
    setWidget(page);
}

// Writes the whole state into the widgets each time, so it can be called after any change and in
// any number. It only reads the model.
void SyncPrivacyView::redraw() {
    const SyncPrivacyModel& s = *screen_;
    // Until the first read the switches would act on values never read.
    const bool busy = s.busy() || !s.loaded();

    // The switches show what the store holds; a click shows its value after the action's read.
    device_->setChecked(s.deviceOn());
    device_->setEnabled(!busy);
    pausedNote_->setVisible(s.paused());
    details_->setVisible(!s.paused());
    // Pausing hides the box but leaves `detailsOpen_` alone, so details that were open are open
    // again once sync resumes.
    detailsBox_->setVisible(!s.paused() && detailsOpen_);

    settings_->setChecked(s.settingsOn());
    settings_->setEnabled(!busy);
    text_->setChecked(s.textOn());
    text_->setEnabled(!busy);
    audio_->setChecked(s.audioOn());
    // Audio depends on text: with text off the switch is disabled even when nothing is running,
    // and the note beneath it says why.
    audio_->setEnabled(!busy && s.textOn());
    audioNote_->setVisible(!s.textOn());
    // With no scope synced there is no outbox to report and nothing to erase, so both rows
    // disappear.
    const bool any = !s.scopes().empty();
    pendingRow_->setVisible(any);
    setText(pending_, qs(s.pendingText()));
    syncNow_->setEnabled(!busy);
    erase_->setVisible(any);
    erase_->setEnabled(!busy);

    const std::string error = s.errorText();
    setText(error_, qs(error));
    error_->setVisible(!error.empty());
    // Visibility follows whether there is a message, not whether it has text, unlike the error
    // above, where an empty string means none.
    setText(message_, qs(s.message().value_or(std::string())));
    message_->setVisible(s.message().has_value());

    // Usable while busy: they act at once, outside the sync actions.
    audioRetention_->setCurrentIndex(audioRetention_->findData(s.retention()));
    // findData answers -1 for a number of days that isn't among the choices, and the picker then
    // shows no selection rather than a wrong one.
    textRetention_->setCurrentIndex(textRetention_->findData(s.textRetention()));
    recovery_->setChecked(s.autoRecovery());
}

namespace {

// A closed box lingers until its deferred deletion; it does not count as open.
bool isOpen(const QPointer<QMessageBox>& box) { return box && box->isVisible(); }

}  // namespace

// Runs on every notice, and a flag stays set while its question is open, so the isOpen check is
// what prevents a second box on top of the first. It only opens boxes; closing comes from the
// user's answer, which has the model clear the flag.
void SyncPrivacyView::syncDialogs() {
    if (screen_->askExisting() && !isOpen(existingDialog_)) existingDialog_ = openExistingDialog();
    if (screen_->confirmErase() && !isOpen(eraseDialog_)) eraseDialog_ = openEraseDialog();
    if (screen_->pendingTextRetention() && !isOpen(textRetentionDialog_)) {
        textRetentionDialog_ = openTextRetentionDialog();
    }
}

QMessageBox* SyncPrivacyView::openExistingDialog() {
    // The callback belongs to the box, so it holds the model weakly: a lingering box doesn't keep
    // the model alive, and an answer that comes after the model is gone does nothing.
    std::weak_ptr<SyncPrivacyModel> weak = screen_;
    return confirmation(
        this, "sync.existing_title", "sync.existing_detail",
        {choice("sync.existing_include", false), choice("sync.existing_new_only", false)},
        [weak](int picked) {
            auto screen = weak.lock();
            if (!screen) return;
            // Indexes follow the choices above: 0 includes the existing texts, 1 takes only new
            // ones, and a negative value means the box was closed without choosing.
            if (picked < 0) {
                screen->dismissExisting();
            } else {
                screen->chooseExisting(picked == 0);
            }
        });
}

QMessageBox* SyncPrivacyView::openEraseDialog() {
    std::weak_ptr<SyncPrivacyModel> weak = screen_;
    return confirmation(this, "sync.erase_title", "sync.erase_detail", {choice("sync.erase", true)},
                        [weak](int picked) {
                            auto screen = weak.lock();
                            if (!screen) return;
                            // Only the one listed choice erases; every other way of closing the
                            // box counts as a refusal.
                            if (picked == 0) {
                                screen->erase();
                            } else {
                                screen->dismissErase();
                            }
                        });
}

QMessageBox* SyncPrivacyView::openTextRetentionDialog() {
    std::weak_ptr<SyncPrivacyModel> weak = screen_;
    return confirmation(this, "retention.text_confirm_title", "retention.text_confirm_detail",
                        {choice("retention.text_apply", true)}, [weak](int picked) {
                            auto screen = weak.lock();
                            if (!screen) return;
                            // Apply reads the waiting choice itself before clearing it; only
                            // then is the dialog's closing done with it.
                            if (picked == 0) {
                                screen->applyPendingTextRetention();
                            } else {
                                // Only the waiting value has to be dropped; the picker went back
                                // to the stored one when the pick was made.
                                screen->cancelPendingTextRetention();
                            }
                        });
}

}  // namespace dovra
