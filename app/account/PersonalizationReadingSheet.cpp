/*
 * Shows a script as cards in a dialog and lets the user record a reading of it through a
 * ReadingModel. The constructor builds the fixed widgets once, subscribes to the model and draws;
 * after that each notice runs render(), which picks the visible control and replaces the cards if
 * their texts changed. Showing the sheet spawns the script load and the record button spawns the
 * recording, each kept as a task handle. Hiding the sheet cancels the load and discards, and the
 * destructor also cancels the recording.
 */
#include "PersonalizationReadingSheet.hpp"

#include "ui/ScreenPalette.hpp"

#include "foundation/MainQueue.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/SymbolDrawing.hpp"
#include "ui/TextStyle.hpp"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

namespace dovra {
namespace {

constexpr double kFootnoteScale = 0.85;
constexpr int kCardInset = 12;
constexpr int kCardRadius = 10;
constexpr double kCardOpacity = 0.08;

// The key becomes the object name, which stays the same in every language, while the translated
// text becomes the accessible name.
void name(QWidget* widget, const char* key, const QString& text) {
    widget->setObjectName(QString::fromLatin1(key));
    widget->setAccessibleName(text);
}

// Labels draw with WindowText and buttons with ButtonText, so setting both lets one helper serve
// either. Without a colour group, setColor() covers them all, so the colour also holds in an
// inactive window.
void paintText(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QPushButton* symbolButton(const char* key, const char* symbol, QWidget* parent) {
    auto* button = new QPushButton(veltanText(key), parent);
    name(button, key, veltanText(key));
    // The lambda outlives this call, so it keeps its own copy of the name and not the caller's
    // pointer. It takes the colour from the widget it is given when it runs, so the icon matches
    // the button's text at that time.
    const std::string drawn = symbol;
    SymbolDrawing::setFollowingIcon(button, [drawn](const QWidget& on) {
        return SymbolDrawing::icon(drawn, on.palette().color(QPalette::ButtonText));
    });
    return button;
}

}  // namespace

PersonalizationReadingSheet::PersonalizationReadingSheet(ReadingModel::Dependencies dependencies,
                                                         QWidget* parent)
    : QDialog(parent), model_(ReadingModel::create(std::move(dependencies))) {
    setWindowTitle(veltanText("personal.reading_title"));
    name(this, "personal.reading_title", veltanText("personal.reading_title"));
    setWindowModality(Qt::WindowModal);
    resize(640, 560);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("personal.reading.scroll"));
    // Lets the page take the width of the viewport, so the texts wrap instead of scrolling
    // sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* page = new QWidget(scroll);
    auto* centring = new QHBoxLayout(page);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* column = new QWidget(page);
    column->setObjectName(QStringLiteral("personal.reading.column"));
    column->setMaximumWidth(kColumnWidth);
    centring->addStretch(1);
    // The weights 1, 100 and 1 give the column nearly all the width until it reaches kColumnWidth.
    // At 510 pixels it gets about 500 and each side 5; at 620 it stops at 560 and each side gets
    // about 30, which centres it.
    centring->addWidget(column, 100);
    centring->addStretch(1);
    auto* rows = new QVBoxLayout(column);
    rows->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    rows->setSpacing(kSpacing);

    QLabel* intro = textstyle::wrapping(veltanText("personal.reading_intro"),
                                        textstyle::kCalloutScale, false, column);
    name(intro, "personal.reading_intro", intro->text());
    rows->addWidget(intro);

    // The cards get a container of their own, so rebuildSteps() can empty this layout without
    // touching the introduction, the message or the controls.
    auto* steps = new QWidget(column);
    stepsLayout_ = new QVBoxLayout(steps);
    stepsLayout_->setContentsMargins(0, 0, 0, 0);
    stepsLayout_->setSpacing(kSpacing);
    rows->addWidget(steps);

    message_ = textstyle::wrapping({}, kFootnoteScale, false, column);
    message_->setObjectName(QStringLiteral("personal.message"));
    paintText(message_, textstyle::warningColor());
    rows->addWidget(message_);

    rows->addWidget(makeControls());
    rows->addStretch(1);
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    auto* buttons = new QDialogButtonBox(this);
    buttons->setContentsMargins(kPadding, 0, kPadding, kPadding / 2);
    QPushButton* close =
        buttons->addButton(veltanText("action.clear"), QDialogButtonBox::RejectRole);
    name(close, "action.clear", veltanText("action.clear"));
    // Push buttons in a QDialog are auto-default, so Enter could press this one; turning that off
    // keeps Enter from closing the sheet by that route.
    close->setAutoDefault(false);
    // Discards first, then closes (the hiding discards again, harmlessly).
    connect(buttons, &QDialogButtonBox::rejected, this, [this] {
        model_->discard();
        reject();
    });
    outer->addWidget(buttons);

    // The first notice comes only with a change, so the starting state is drawn by the direct call
    // that follows.
    changes_ = model_->observeChanges([this] { render(); });
    render();
}

PersonalizationReadingSheet::~PersonalizationReadingSheet() {
    // Reset first, because cancelling and discarding can change the model, and a notice would then
    // run render() on a sheet being destroyed.
    changes_.reset();
    loading_.cancel();
    recording_.cancel();
    model_->discard();
}

// Builds the four alternatives as siblings in one layout: the done line, the busy bar, the
// recording row and the record button. All exist from the start, and render() only switches their
// visibility.
QWidget* PersonalizationReadingSheet::makeControls() {
    auto* controls = new QWidget(this);
    auto* layout = new QVBoxLayout(controls);
    layout->setContentsMargins(0, 0, 0, 0);

    doneLabel_ = new QLabel(controls);
    name(doneLabel_, "personal.done", veltanText("personal.done"));
    {
        // The label serves as a container for an icon and words and has no text of its own, so its
        // accessible name has to carry the meaning.
        auto* row = new QHBoxLayout(doneLabel_);
        row->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel(doneLabel_);
        const QColor green = screenpalette::tone(screenpalette::Tone::positive, palette());
        icon->setPixmap(
            SymbolDrawing::pixmap("checkmark.circle.fill", 18, green, devicePixelRatioF()));
        auto* words = new QLabel(veltanText("personal.done"), doneLabel_);
        words->setTextFormat(Qt::PlainText);
        paintText(words, green);
        row->addWidget(icon);
        row->addWidget(words);
        row->addStretch(1);
    }
    // QLabel works out its size from its own text or picture and ignores a layout placed inside
    // it. Without this minimum the row could collapse; 24 pixels leave room for the 18-pixel icon.
    doneLabel_->setMinimumHeight(24);
    layout->addWidget(doneLabel_);

    progress_ = new QProgressBar(controls);
    name(progress_, "personal.analysing", veltanText("personal.analysing"));
    progress_->setRange(0, 0);
    progress_->setFormat(veltanText("personal.analysing"));
    progress_->setTextVisible(true);
    layout->addWidget(progress_);

    recordingRow_ = new QWidget(controls);
    {
        auto* row = new QHBoxLayout(recordingRow_);
        row->setContentsMargins(0, 0, 0, 0);
        auto* discard = new QPushButton(veltanText("rec.discard"), recordingRow_);
        name(discard, "rec.discard", veltanText("rec.discard"));
        paintText(discard,
                  screenpalette::tone(screenpalette::Tone::destructive, discard->palette()));
        discard->setAutoDefault(false);
        auto* finish = new QPushButton(veltanText("personal.finish"), recordingRow_);
        name(finish, "personal.finish", veltanText("personal.finish"));
        finish->setDefault(true);
        row->addWidget(discard);
        row->addStretch(1);
        row->addWidget(finish);
        // Discarding and finishing are plain calls on the model, unlike record(), which is a task
        // and has to be spawned.
        connect(discard, &QPushButton::clicked, this, [this] { model_->discard(); });
        connect(finish, &QPushButton::clicked, this, [this] { model_->finish(); });
    }
    layout->addWidget(recordingRow_);

    record_ = symbolButton("personal.record", "mic.fill", controls);
    record_->setDefault(true);
    // The handle is kept in recording_ so that the destructor can cancel a recording flow still
    // running.
    connect(record_, &QPushButton::clicked, this,
            [this] { recording_ = spawnMain(*model_->queue(), model_->record()); });
    layout->addWidget(record_);
    return controls;
}

void PersonalizationReadingSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. The script is loaded only when the program itself shows the sheet.
    if (event->spontaneous()) return;
    // Ends an earlier load before its handle is replaced, so two loads do not run side by side.
    loading_.cancel();
    loading_ = spawnMain(*model_->queue(), model_->loadScript());
}

void PersonalizationReadingSheet::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    // Minimising the window sends a spontaneous hide, which must not throw away a recording under
    // way.
    if (event->spontaneous()) return;
    loading_.cancel();
    model_->discard();
}

void PersonalizationReadingSheet::rebuildSteps() {
    std::vector<std::string> texts;
    for (const PersonalizationService::Step& step : model_->steps()) texts.push_back(step.text);
    // Most state changes leave the script as it was. Comparing the texts first keeps the existing
    // cards, so they are not rebuilt merely because, say, a recording started.
    if (texts == stepTexts_) return;
    stepTexts_ = texts;
    // takeAt() hands over the layout item but not the widget it refers to, so the two are freed
    // separately. The loop ends when the layout is empty and takeAt(0) returns null.
    while (QLayoutItem* item = stepsLayout_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto* card = new textstyle::Card(QPalette::PlaceholderText, kCardOpacity, kCardRadius,
                                         stepsLayout_->parentWidget());
        card->setObjectName(QStringLiteral("personal.step.%1").arg(i));
        auto* inside = new QVBoxLayout(card);
        inside->setContentsMargins(kCardInset, kCardInset, kCardInset, kCardInset);
        // The script's own words, never looked up as a key.
        QLabel* words = textstyle::wrapping(QString::fromStdString(texts[i]),
                                            textstyle::kTitle3Scale, false, card);
        words->setObjectName(QStringLiteral("personal.step.%1.text").arg(i));
        words->setAccessibleName(words->text());
        inside->addWidget(words);
        card->setAccessibleName(words->text());
        stepsLayout_->addWidget(card);
    }
    stepsShown_ = texts.size();
}

void PersonalizationReadingSheet::render() {
    rebuildSteps();
    const std::optional<std::string>& message = model_->message();
    // Without a message the label is hidden and emptied, so neither its text nor its accessible
    // name keeps an old one.
    message_->setVisible(message.has_value());
    message_->setText(message ? QString::fromStdString(*message) : QString());
    message_->setAccessibleName(message_->text());
    // Exactly one control, in this order of precedence.
    const bool done = model_->done();
    // Each flag rules out the ones before it, so exactly one of the four is true. If the model is
    // busy and recording but not done, busy is true, recording and idle are false, and only the
    // bar shows.
    const bool busy = !done && model_->busy();
    const bool recording = !done && !busy && model_->isRecording();
    const bool idle = !done && !busy && !recording;
    doneLabel_->setVisible(done);
    progress_->setVisible(busy);
    recordingRow_->setVisible(recording);
    record_->setVisible(idle);
    // With no steps there is nothing to read aloud, so the button stays disabled until a script
    // has arrived.
    record_->setEnabled(!model_->steps().empty());
}

}  // namespace dovra
