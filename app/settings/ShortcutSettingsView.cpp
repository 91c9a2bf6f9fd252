/*
 * Builds one card of shortcut, start-up and update controls and keeps it in step with the app
 * model. User actions go to the model, and refresh() writes the model's values back into the
 * widgets, so no widget is the source of a setting. The pickers are filled in the order of the
 * kAll arrays, and an item's index is its place in that array, both when a pick is read and when a
 * choice is shown. refresh() runs at the end of construction, at each show, after a pick or a
 * login click, and on model changes while the view is visible.
 */
#include "settings/ShortcutSettingsView.hpp"

#include "help/ShortcutHelp.hpp"
#include "model/AppModel.hpp"
#include "service/DovraConfig.hpp"
#include "ui/SymbolDrawing.hpp"
#include "ui/TextStyle.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

namespace dovra {

namespace {

constexpr double kFillOpacity = 0.06;
constexpr int kIndicatorWidth = 48;

// A picker row: the label at the leading edge, the choices at the trailing edge.
QComboBox* picker(const char* key, QVBoxLayout* into, QWidget* parent) {
    // The row is a widget of its own, so label and box move as one item in the card's column. Only
    // the box is returned; the caller fills it and connects it.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(veltanText(key), row);
    auto* box = new QComboBox(row);
    // The text key doubles as the object name, which stays the same whatever language the label is
    // shown in.
    box->setObjectName(QString::fromLatin1(key));
    box->setAccessibleName(label->text());
    label->setBuddy(box);
    layout->addWidget(label);
    layout->addStretch();
    layout->addWidget(box);
    into->addWidget(row);
    return box;
}

QPushButton* button(const QString& text, const char* name, QWidget* parent) {
    auto* made = new QPushButton(text, parent);
    made->setObjectName(QString::fromLatin1(name));
    // In a dialog, Qt lets Enter press an auto-default button. With this off, Enter presses one of
    // these buttons only when it is made the default, as the help sheet's close button is.
    made->setAutoDefault(false);
    return made;
}

// Turns a choice into its picker index, the reverse of the array lookup in the activated handlers.
// In an array of A, B, C, the choice C gives 2. A choice that is not in the array gives -1, which
// a combo box shows as no selection.
template <typename Choice, std::size_t N>
int indexOf(const std::array<Choice, N>& all, Choice choice) {
    const auto it = std::find(all.begin(), all.end(), choice);
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
}

// Moves a picker to the model's choice without any signal from the box, so showing a value is
// never mistaken for a change by a listener. Index -1 clears the selection.
void showChoice(QComboBox* box, int index) {
    const QSignalBlocker quiet(box);
    box->setCurrentIndex(index);
}

}  // namespace

// Creates the widgets in their order on screen, then subscribes to the model, then fills in the
// values. The subscription comes after the widgets because refresh() uses nearly all of them
// without null checks. Texts that depend on the model start empty here and are set in refresh().
ShortcutSettingsView::ShortcutSettingsView(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName(QStringLiteral("mac.inputSettings"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kOuterInset, kOuterInset, kOuterInset, 0);
    auto* card = new textstyle::Card(QPalette::PlaceholderText, kFillOpacity, kCornerRadius, this);
    outer->addWidget(card);
    // Taller than its content, the panel keeps its items together at the top.
    outer->addStretch();
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(kInset, kInset, kInset, kInset);
    layout->setSpacing(kSpacing);

    // 1. The heading and the help sheet's button.
    auto* header = new QHBoxLayout;
    QLabel* title = textstyle::wrapping(veltanText("mac.shortcuts.title"),
                                        textstyle::kHeadlineScale, true, card);
    header->addWidget(title);
    header->addStretch();
    info_ = new QToolButton(card);
    info_->setObjectName(QStringLiteral("mac.shortcuts.info"));
    info_->setAutoRaise(true);
    // The colour is read from the palette inside the callback rather than captured once, so each
    // call draws the symbol in the button's text colour of that moment.
    SymbolDrawing::setFollowingIcon(info_, [](const QWidget& button) {
        return SymbolDrawing::icon("info.circle", button.palette().color(QPalette::ButtonText));
    });
    info_->setIconSize(QSize(16, 16));
    info_->setAccessibleName(title->text());
    info_->setToolTip(title->text());
    connect(info_, &QToolButton::clicked, this, [this] { openHelp(); });
    header->addWidget(info_);
    layout->addLayout(header);

    // 2-5. The pickers, with the fn note under the hold key's.
    hold_ = picker("mac.shortcuts.hold", layout, card);
    // Items must be added in array order with none left out, since the handler below uses the item
    // index directly as an array index. The other two pickers follow the same rule.
    for (HoldKeyChoice choice : kAllHoldKeyChoices) {
        hold_->addItem(QString::fromStdString(label(choice)));
    }
    fnNote_ = textstyle::secondary(veltanText("mac.shortcuts.hold.fnNote"),
                                   textstyle::kCaptionScale, card);
    fnNote_->setObjectName(QStringLiteral("mac.shortcuts.hold.fnNote"));
    layout->addWidget(fnNote_);
    toggle_ = picker("mac.shortcuts.toggle", layout, card);
    for (ToggleShortcutChoice choice : kAllToggleShortcutChoices) {
        toggle_->addItem(QString::fromStdString(chordText(choice)));
    }
    last_ = picker("mac.shortcuts.last", layout, card);
    for (LastResultShortcutChoice choice : kAllLastResultShortcutChoices) {
        last_->addItem(QString::fromStdString(displayText(choice)));
    }
    // Qt sends activated only when the user picks an item, not when setCurrentIndex is called, so
    // refresh() cannot set off a pick. It is also sent when the user picks the item already shown.
    connect(hold_, &QComboBox::activated, this, [this](int index) {
        // The index is checked on both sides before it is used as a subscript, because the array
        // access itself has no bounds check.
        if (index >= 0 && index < static_cast<int>(kAllHoldKeyChoices.size())) {
            pickHold(kAllHoldKeyChoices[index]);
        }
    });
    connect(toggle_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(kAllToggleShortcutChoices.size())) {
            pickToggle(kAllToggleShortcutChoices[index]);
        }
    });
    connect(last_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(kAllLastResultShortcutChoices.size())) {
            pickLastResult(kAllLastResultShortcutChoices[index]);
        }
    });

    // 6. A refused registration and its retry.
    shortcutError_ = textstyle::wrapping({}, textstyle::kCalloutScale, false, card);
    shortcutError_->setObjectName(QStringLiteral("mac.shortcuts.error"));
    QPalette warning = shortcutError_->palette();
    warning.setColor(QPalette::WindowText, textstyle::warningColor());
    shortcutError_->setPalette(warning);
    layout->addWidget(shortcutError_);
    retry_ = button(veltanText("mac.shortcuts.retry"), "mac.shortcuts.retry", card);
    // A click only asks the model to register again. The outcome comes back through the model's
    // shortcut error, which refresh() turns into showing or hiding this button and the message
    // above it.
    connect(retry_, &QPushButton::clicked, this, [this] { model_->registerHotKeys(); });
    layout->addWidget(retry_, 0, Qt::AlignLeft);

    // 7. The accessibility prompt, while it is not granted.
    allowAccessibility_ =
        button(defaultText("menu.allow_accessibility"), "menu.allow_accessibility", card);
    connect(allowAccessibility_, &QPushButton::clicked, this,
            [this] { model_->requestAccessibility(); });
    layout->addWidget(allowAccessibility_, 0, Qt::AlignLeft);

    // 8-9. Start at login and its note.
    launchAtLogin_ = new QCheckBox(veltanText("mac.login.title"), card);
    launchAtLogin_->setObjectName(QStringLiteral("mac.login.title"));
    // Listens to clicked, which setChecked does not send, so only the user's action reaches the
    // model. The refresh afterwards sets the box to what the model reports, so a request that did
    // not take effect does not leave the tick standing.
    connect(launchAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
        model_->setLaunchAtLogin(on);
        refresh();
    });
    layout->addWidget(launchAtLogin_);
    launchNote_ = textstyle::secondary({}, textstyle::kCaptionScale, card);
    launchNote_->setObjectName(QStringLiteral("mac.login.note"));
    layout->addWidget(launchNote_);

    // 10. A divider.
    auto* divider = new QFrame(card);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    // 11-13. The version, the check and what it found.
    auto* updateRow = new QHBoxLayout;
    QLabel* version = textstyle::secondary(
        QStringLiteral("v") + QString::fromStdString(DovraConfig::appVersion()),
        textstyle::kCaptionScale, card);
    version->setWordWrap(false);
    version->setObjectName(QStringLiteral("mac.update.version"));
    updateRow->addWidget(version);
    updateRow->addStretch();
    checking_ = new QProgressBar(card);
    checking_->setObjectName(QStringLiteral("mac.update.progress"));
    // An equal minimum and maximum of 0 makes Qt show a busy indicator instead of a percentage,
    // which suits a check whose length is unknown.
    checking_->setRange(0, 0);
    checking_->setTextVisible(false);
    checking_->setFixedWidth(kIndicatorWidth);
    updateRow->addWidget(checking_);
    check_ = button(veltanText("mac.update.check"), "mac.update.check", card);
    connect(check_, &QPushButton::clicked, this, [this] { model_->requestUpdateCheck(); });
    updateRow->addWidget(check_);
    layout->addLayout(updateRow);
    updateStatus_ = textstyle::secondary({}, textstyle::kCaptionScale, card);
    updateStatus_->setObjectName(QStringLiteral("mac.update.status"));
    layout->addWidget(updateStatus_);
    download_ = button(veltanText("mac.update.download"), "mac.update.download", card);
    connect(download_, &QPushButton::clicked, this, [this] { model_->openUpdate(); });
    layout->addWidget(download_, 0, Qt::AlignLeft);

    // The model changes with every level of the microphone while recording; a hidden page
    // catches up when it is shown.
    changes_ = model_->observeChanges([this] {
        if (isVisible()) refresh();
    });
    // The view is not yet visible here, so the observer above would skip its refresh. This direct
    // call gives the widgets their first values.
    refresh();
}

// Ends the model subscription before anything else is torn down, so that no change calls refresh()
// on a half-destroyed view. The help sheet is a child of the window and not of this view, so it
// has to be deleted here or it would stay open after the view. If the window has already destroyed
// the sheet, the QPointer is null and the block is skipped.
ShortcutSettingsView::~ShortcutSettingsView() {
    changes_.reset();
    if (helpSheet_) {
        helpSheet_->disconnect(this);
        delete helpSheet_.data();
    }
}

// By the time this runs, the combo box already shows the user's pick. The refresh is therefore
// needed in the busy case too, as it is what moves the box back to the model's choice.
void ShortcutSettingsView::pickHold(HoldKeyChoice choice) {
    if (!model_->isBusy()) model_->setHoldChoice(choice);
    refresh();
}

// Works as pickHold does: the busy test guards the model, and the refresh runs either way to bring
// the box in line with it.
void ShortcutSettingsView::pickToggle(ToggleShortcutChoice choice) {
    if (!model_->isBusy()) model_->setToggleChoice(choice);
    refresh();
}

// The busy test is made here as well as in refresh(), which disables the boxes, because these
// methods are public and can be called without going through a box.
void ShortcutSettingsView::pickLastResult(LastResultShortcutChoice choice) {
    if (!model_->isBusy()) model_->setLastResultChoice(choice);
    refresh();
}

void ShortcutSettingsView::openHelp() {
    // One sheet at most: while the pointer still holds one, it is brought to the front instead of
    // building a second.
    if (helpSheet_) {
        helpSheet_->raise();
        helpSheet_->activateWindow();
        return;
    }
    // A sheet: modal to the window that shows the settings, not to the whole program.
    auto* sheet = new QDialog(window());
    sheet->setObjectName(QStringLiteral("mac.shortcuts.sheet"));
    // Closing destroys the dialog, and the QPointer then turns null by itself, so nothing here has
    // to clear helpSheet_.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(veltanText("mac.shortcuts.title"));
    sheet->setFixedWidth(kHelpWidth);
    auto* layout = new QVBoxLayout(sheet);
    // The insets come off the fixed width: 420 less 24 on each side leaves 372 for the help text
    // to wrap in. The sheet's height below is worked out by the layout with these margins
    // included.
    layout->setContentsMargins(kHelpInset, kHelpInset, kHelpInset, kHelpInset);
    layout->setSpacing(kHelpSpacing);
    layout->addWidget(new ShortcutHelp(sheet));
    auto* row = new QHBoxLayout;
    row->addStretch();
    QPushButton* close = button(defaultText("action.close"), "action.close", sheet);
    // Makes Enter press the close button, which button() otherwise prevents by turning
    // auto-default off.
    close->setDefault(true);
    connect(close, &QPushButton::clicked, sheet, &QDialog::close);
    row->addWidget(close);
    layout->addLayout(row);
    // As tall as its wrapped text at that width.
    sheet->resize(kHelpWidth, layout->totalHeightForWidth(kHelpWidth));
    // Stored before the sheet is shown, so helpSheet() already returns it while show() runs.
    helpSheet_ = sheet;
    sheet->show();
}

// Catches up on model changes that the observer skipped while the view was hidden. The
// start-at-login state is read again first, because the system setting can change outside the
// program and refresh() only shows what the model holds.
void ShortcutSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->refreshLaunchAtLogin();
    refresh();
}

// Copies the model's whole visible state into the widgets, whatever it was that changed. It sends
// nothing to the model, so it can be run at any time and as often as needed.
void ShortcutSettingsView::refresh() {
    const AppModel& model = *model_;
    const bool busy = model.isBusy();
    const HoldKeyChoice hold = model.holdChoice().value();
    showChoice(hold_, indexOf(kAllHoldKeyChoices, hold));
    showChoice(toggle_, indexOf(kAllToggleShortcutChoices, model.toggleChoice().value()));
    showChoice(last_, indexOf(kAllLastResultShortcutChoices, model.lastResultChoice().value()));
    // Locks all three pickers together, so none can be changed while the model is busy.
    for (QComboBox* box : {hold_, toggle_, last_}) box->setEnabled(!busy);
    fnNote_->setVisible(hold == HoldKeyChoice::fn);

    // The optional decides visibility, not the text: without a value the label is emptied and both
    // it and the retry button are hidden.
    const std::optional<std::string>& error = model.shortcutError().value();
    shortcutError_->setText(QString::fromStdString(error.value_or("")));
    shortcutError_->setVisible(error.has_value());
    retry_->setVisible(error.has_value());
    retry_->setEnabled(!busy);

    allowAccessibility_->setVisible(!model.accessibilityTrusted().value());

    {
        // Setting the tick would otherwise send toggled. The blocker lives only for this block, so
        // later clicks are reported again.
        const QSignalBlocker quiet(launchAtLogin_);
        launchAtLogin_->setChecked(model.launchAtLogin().value());
    }
    const std::optional<std::string>& note = model.launchAtLoginNote().value();
    launchNote_->setText(QString::fromStdString(note.value_or("")));
    launchNote_->setVisible(note.has_value());

    // The same flag shows the indicator and disables the check button, so a second check cannot be
    // started from here while one runs.
    const bool checking = model.checkingUpdate().value();
    checking_->setVisible(checking);
    check_->setEnabled(!checking);
    const std::optional<std::string>& status = model.updateStatus().value();
    updateStatus_->setText(QString::fromStdString(status.value_or("")));
    updateStatus_->setVisible(status.has_value());
    // The download button depends on a found update and not on the status text, so a status can be
    // shown without offering a download.
    download_->setVisible(model.update().value().has_value());
}

}  // namespace dovra
