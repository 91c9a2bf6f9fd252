/*
 * Draws the personalization section from what the account's stores hold and passes the user's
 * choices back to them. refresh() copies the stores' state into members, and rebuild() discards
 * the old rows and makes new ones from those members, reading the region and the analysis date
 * directly. Most actions follow one path: call the store, turn an exception into the message, then
 * refresh. Questions and sheets open on the window, and their answers or closing lead back here
 * through guarded pointers.
 */
#include "PersonalizationView.hpp"

#include "ui/ScreenPalette.hpp"

#include "PersonalizationReadingSheet.hpp"
#include "SpeakerRegionSheet.hpp"
#include "help/SectionHeader.hpp"
#include "ui/Confirmation.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Date.hpp"
#include "foundation/FormatLocale.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "personalization/VoiceEvidenceStore.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/TextStyle.hpp"
#include "ui/UserMessage.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace dovra {
namespace {

constexpr double kFootnoteScale = 0.85;
constexpr const char* kSeparator = " \u00B7 ";

QString qs(const std::string& text) { return QString::fromStdString(text); }

void name(QWidget* widget, const QString& key, const QString& text) {
    widget->setObjectName(key);
    widget->setAccessibleName(text);
}

// One key supplies the label, the object name and the accessible name. Auto-default is turned off
// so that Enter in a surrounding dialog does not press one of these buttons by accident.
QPushButton* keyButton(const char* key, QWidget* parent) {
    auto* button = new QPushButton(veltanText(key), parent);
    name(button, QString::fromLatin1(key), veltanText(key));
    button->setAutoDefault(false);
    return button;
}

QLabel* note(const char* key, const QString& text, double scale, QWidget* parent) {
    QLabel* label = textstyle::secondary(text, scale, parent);
    name(label, QString::fromLatin1(key), text);
    return label;
}

}  // namespace

// Accent and region share the first line, and each trait gets its own after it. Accent "A", region
// "B" and traits "x" and "y" give "A · B", "x", "y". With the accent empty the first line is just
// "B", without a separator, and with both empty the traits stand alone.
std::vector<std::string> PersonalizationView::analysisLines(const VoiceAnalysis& analysis) {
    std::vector<std::string> lines;
    if (!analysis.accent.empty() || !analysis.region.empty()) {
        std::string first = analysis.accent;
        if (!analysis.region.empty()) {
            if (!first.empty()) first += kSeparator;
            first += analysis.region;
        }
        lines.push_back(std::move(first));
    }
    lines.insert(lines.end(), analysis.traits.begin(), analysis.traits.end());
    return lines;
}

// No region gives the translated "none" text. Otherwise the country's name comes first and the
// area follows only if there is one: "France" with "Brittany" reads "France · Brittany", and with
// an empty area just "France".
std::string PersonalizationView::regionText(const std::optional<SpeakerRegion>& region,
                                            const std::string& locale) {
    if (!region) return l10n::text("personal.region.none", l10n::kAppTable);
    std::string text = SpeakerRegionSheet::countryName(region->country, locale);
    if (!region->area.empty()) text += kSeparator + region->area;
    return text;
}

PersonalizationView::PersonalizationView(std::shared_ptr<DovraAccount> account,
                                         ReadingModel::Dependencies reading, QWidget* parent)
    : QWidget(parent), account_(std::move(account)), readingDependencies_(std::move(reading)) {
    // A caller may leave the account out; the reading sheet then works on the same account as this
    // section.
    if (!readingDependencies_.account) readingDependencies_.account = account_;
    setObjectName(QStringLiteral("personal.section"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sectionHeader("personal.header", "personalization", this));
    // The rows live in a layout of their own, so rebuild() can replace them while the header above
    // stays.
    content_ = new QVBoxLayout();
    content_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(content_);
    rebuild();
}

// A QPointer reads null once its sheet has destroyed itself on closing, so only a sheet still open
// is deleted here.
PersonalizationView::~PersonalizationView() {
    // The sheets are children of the window; one still open goes with the section.
    if (readingSheet_) delete readingSheet_.data();
    if (regionView_) delete regionView_.data();
}

void PersonalizationView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Restoring a minimised window is spontaneous and changes nothing here. When the program shows
    // the section, the stores are read again, which picks up changes made while it was hidden.
    if (event->spontaneous()) return;
    refresh();
}

// Leaves message_ alone, so an error stays on view until a later action replaces or clears it.
// Callers set the message before they call this, because the rebuild at the end is what draws it.
void PersonalizationView::refresh() {
    PersonalizationStore& store = *account_->personalization();
    consented_ = store.isConsented();
    analysis_ = store.analysis();
    useHints_ = store.usesHints();
    const VoiceEvidenceStatus status = account_->evidence()->status();
    evidence_ = status.consented;
    evidenceNeedsReading_ = status.needsReading;
    rebuild();
}

// A null pointer means the action succeeded and removes the message left by an earlier one.
void PersonalizationView::setMessageFrom(std::exception_ptr failure) {
    if (failure) {
        message_ = userMessage(failure);
    } else {
        message_.reset();
    }
}

void PersonalizationView::grantConsent() {
    std::exception_ptr failure;
    try {
        // The account's clock decides the time of consent when there is one; the system time is
        // only the fallback.
        const Date now = account_->clock() ? account_->clock()->date()
                                           : Date::fromSystem(std::chrono::system_clock::now());
        account_->personalization()->grantConsent(now);
    } catch (...) {
        failure = std::current_exception();
    }
    // The exception is held until here so that success and failure share one path: either way the
    // message is settled first and the stores are then read again.
    setMessageFrom(failure);
    refresh();
}

// By the time this runs the click has already flipped the check box. The refresh builds a new one
// from the store's status, so after a failed change the box goes back to what is really stored.
void PersonalizationView::setEvidence(bool on) {
    std::exception_ptr failure;
    try {
        account_->evidence()->setEnabled(on);
    } catch (...) {
        failure = std::current_exception();
    }
    setMessageFrom(failure);
    refresh();
}

void PersonalizationView::setUseHints(bool on) {
    // Silent for the user: the switch shows what the store holds.
    ignoringFailure("personalization: the use of hints",
                    [&] { account_->personalization()->setUseHints(on); });
    // Only this value is read again, after success and failure alike. The message is not touched,
    // and the rebuild puts the check box in line with the store.
    useHints_ = account_->personalization()->usesHints();
    rebuild();
}

// Calls clearProfile(), where withdraw() calls reset(). Neither assumes the outcome: the refresh
// asks the store what is left, and that decides which rows appear.
void PersonalizationView::resetProfile() {
    std::exception_ptr failure;
    try {
        account_->personalization()->clearProfile();
    } catch (...) {
        failure = std::current_exception();
    }
    setMessageFrom(failure);
    refresh();
}

void PersonalizationView::withdraw() {
    std::exception_ptr failure;
    try {
        account_->personalization()->reset();
    } catch (...) {
        failure = std::current_exception();
    }
    // If the store no longer reports consent after this, the refresh leaves just the button for
    // turning personalization on, with an error below it if there was one.
    setMessageFrom(failure);
    refresh();
}

void PersonalizationView::askGrant() {
    // The pointer to the open dialog is the guard: a second request while the question is up does
    // nothing.
    if (grantDialog_) return;
    confirmGrant_ = true;
    const QString detail = veltanText("personal.consent_text") + QStringLiteral("\n\n") +
                           veltanText("personal.footer");
    Confirmation question;
    question.name = "personal.consent";
    question.title = veltanText("personal.turn_on");
    question.detail = detail;
    question.choices = {{"personal.turn_on", veltanText("personal.turn_on"), false}};
    question.cancel = {"action.cancel", veltanText("action.cancel"), false};
    question.icon = QMessageBox::Question;
    // Turning on is what the user just asked for; the consent text is read first.
    question.firstChoiceByDefault = true;
    // The dialog is opened on the window and not on this section, so the section may be gone when
    // the answer comes. The guarded pointer then reads null and the answer is dropped.
    QPointer<PersonalizationView> self(this);
    grantDialog_ = openConfirmation(window(), question, [self](int picked) {
        if (!self) return;
        self->confirmGrant_ = false;
        // Index 0 is the single choice, so consent is granted for that answer alone; any other
        // just lowers the flag.
        if (picked == 0) self->grantConsent();
    });
}

// Works like askGrant(), with the same guard and the same check for a section that is gone, but
// leaves firstChoiceByDefault at its preset value.
void PersonalizationView::askWithdraw() {
    if (withdrawDialog_) return;
    confirmWithdraw_ = true;
    Confirmation question;
    question.name = "personal.withdraw_title";
    question.title = veltanText("personal.withdraw_title");
    question.detail = veltanText("personal.withdraw_detail");
    question.choices = {{"personal.withdraw", veltanText("personal.withdraw"), true}};
    question.cancel = {"action.cancel", veltanText("action.cancel"), false};
    QPointer<PersonalizationView> self(this);
    withdrawDialog_ = openConfirmation(window(), question, [self](int picked) {
        if (!self) return;
        self->confirmWithdraw_ = false;
        if (picked == 0) self->withdraw();
    });
}

void PersonalizationView::openReading() {
    if (readingSheet_) return;
    reading_ = true;
    // The dependencies are passed by value, so the stored set stays intact for the next opening.
    // The window is the parent because rebuild() destroys the section's rows, and the sheet must
    // not go with them.
    auto* sheet = new PersonalizationReadingSheet(readingDependencies_, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<PersonalizationView> self(this);
    // QDialog emits finished for acceptance and rejection alike, so the result is not looked at.
    // The refresh finds out from the stores whether a new analysis exists.
    connect(sheet, &QDialog::finished, this, [self] {
        if (!self) return;
        self->reading_ = false;
        self->refresh();
    });
    readingSheet_ = sheet;
    sheet->open();
}

void PersonalizationView::openRegion() {
    if (regionView_) return;
    regionSheet_ = true;
    auto* sheet = new SpeakerRegionSheet(account_, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<PersonalizationView> self(this);
    // As with the reading sheet, the outcome is not inspected; the rebuild that follows reads the
    // region from the store and shows the current one.
    connect(sheet, &QDialog::finished, this, [self] {
        if (!self) return;
        self->regionSheet_ = false;
        self->refresh();
    });
    regionView_ = sheet;
    sheet->open();
}

void PersonalizationView::rebuild() {
    // The old rows leave the tree at once (a click may be running in one of them) and go later.
    while (QLayoutItem* item = content_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            // A widget without a parent counts as a window of its own, so the old body is hidden
            // before it is detached.
            old->hide();
            old->setParent(nullptr);
            old->deleteLater();
        }
        // takeAt() passes ownership of the layout item to the caller, and deleting it does not
        // delete the widget it held.
        delete item;
    }
    // All rows sit in this one widget, so the next rebuild has a single item to take out.
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("personal.body"));
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 4, 0, 4);
    rows->setSpacing(8);

    // Without consent the turn-on button is the only control; the other rows are not created at
    // all, so there is nothing to disable or hide.
    if (!consented_) {
        QPushButton* turnOn = keyButton("personal.turn_on", body);
        connect(turnOn, &QPushButton::clicked, this, [this] { askGrant(); });
        rows->addWidget(turnOn, 0, Qt::AlignLeft);
    } else {
        // The region row: read from the store at each drawing.
        const std::string value =
            regionText(account_->personalization()->region(), SpeakerRegionSheet::displayLocale());
        // The button has no text of its own: two labels inside it show the name on the left and
        // the value on the right. Assistive tools therefore get both through the accessible name
        // and description.
        auto* region = new QPushButton(body);
        name(region, QStringLiteral("personal.region"), veltanText("personal.region"));
        region->setAccessibleDescription(qs(value));
        region->setFlat(true);
        region->setAutoDefault(false);
        auto* regionRow = new QHBoxLayout(region);
        regionRow->setContentsMargins(6, 2, 6, 2);
        auto* regionLabel = new QLabel(veltanText("personal.region"), region);
        auto* regionValue = new QLabel(qs(value), region);
        regionValue->setTextFormat(Qt::PlainText);
        regionValue->setObjectName(QStringLiteral("personal.region.value"));
        regionValue->setForegroundRole(QPalette::PlaceholderText);
        regionRow->addWidget(regionLabel);
        regionRow->addStretch(1);
        regionRow->addWidget(regionValue);
        // QPushButton computes its size from its own text and icon and ignores the layout inside
        // it, so the height the labels need is set by hand.
        region->setMinimumHeight(regionRow->sizeHint().height());
        connect(region, &QPushButton::clicked, this, [this] { openRegion(); });
        rows->addWidget(region);

        if (analysis_) {
            if (!analysis_->summary.empty()) {
                QLabel* summary = textstyle::wrapping(qs(analysis_->summary),
                                                      textstyle::kCalloutScale, false, body);
                name(summary, QStringLiteral("personal.summary"), summary->text());
                rows->addWidget(summary);
            }
            const std::vector<std::string> lines = analysisLines(*analysis_);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                QLabel* line = textstyle::secondary(qs(lines[i]), kFootnoteScale, body);
                name(line, QStringLiteral("personal.line.%1").arg(i), line->text());
                rows->addWidget(line);
            }
            // The date is optional, and without one the row is left out.
            if (const std::optional<Date> at = account_->personalization()->analysedAt()) {
                // A medium date style with no time style gives the day alone. If formatting fails,
                // an empty string goes into the sentence in place of the date.
                const std::string date =
                    formattedDateTime(*at, icu::DateFormat::kMedium, icu::DateFormat::kNone,
                                      formatLocale(std::nullopt, "LC_TIME"))
                        .value_or(std::string());
                const QString text =
                    qs(l10n::textFormat("personal.analysed", l10n::kAppTable, {date}));
                rows->addWidget(note("personal.analysed", text, textstyle::kCaptionScale, body));
            }
            auto* hints = new QCheckBox(veltanText("personal.use_hints"), body);
            name(hints, QStringLiteral("personal.use_hints"), veltanText("personal.use_hints"));
            hints->setChecked(useHints_);
            // clicked comes only from the user, while toggled would also fire when code sets the
            // box. Together with setting the state before connecting, this keeps a rebuild from
            // writing back to the store.
            connect(hints, &QCheckBox::clicked, this, [this](bool on) { setUseHints(on); });
            rows->addWidget(hints);
            auto* evidence = new QCheckBox(veltanText("personal.evidence"), body);
            name(evidence, QStringLiteral("personal.evidence"), veltanText("personal.evidence"));
            evidence->setChecked(evidence_);
            connect(evidence, &QCheckBox::clicked, this, [this](bool on) { setEvidence(on); });
            rows->addWidget(evidence);
            // Shown only while the evidence switch is on, since the request for another reading
            // means nothing when it is off.
            if (evidence_ && evidenceNeedsReading_) {
                rows->addWidget(note("personal.evidence_needs_reading",
                                     veltanText("personal.evidence_needs_reading"), kFootnoteScale,
                                     body));
            }
            // Opens the same sheet as the start button in the branch without an analysis; only the
            // label differs.
            QPushButton* again = keyButton("personal.run_again", body);
            connect(again, &QPushButton::clicked, this, [this] { openReading(); });
            rows->addWidget(again, 0, Qt::AlignLeft);
            QPushButton* reset = keyButton("personal.reset", body);
            connect(reset, &QPushButton::clicked, this, [this] { resetProfile(); });
            rows->addWidget(reset, 0, Qt::AlignLeft);
        } else {
            rows->addWidget(note("personal.no_analysis", veltanText("personal.no_analysis"),
                                 kFootnoteScale, body));
            QPushButton* start = keyButton("personal.start", body);
            connect(start, &QPushButton::clicked, this, [this] { openReading(); });
            rows->addWidget(start, 0, Qt::AlignLeft);
        }
        // Placed after both branches, so consent can be withdrawn whether or not an analysis
        // exists yet.
        QPushButton* withdrawButton = keyButton("personal.withdraw", body);
        withdrawButton->setPalette(
            screenpalette::withText(withdrawButton->palette(), screenpalette::Tone::destructive));
        connect(withdrawButton, &QPushButton::clicked, this, [this] { askWithdraw(); });
        rows->addWidget(withdrawButton, 0, Qt::AlignLeft);
    }
    // Outside the consent check, so a failed attempt to turn personalization on is reported as
    // well.
    if (message_) {
        QLabel* shown = textstyle::wrapping(qs(*message_), kFootnoteScale, false, body);
        name(shown, QStringLiteral("personal.message"), shown->text());
        QPalette orange = shown->palette();
        orange.setColor(QPalette::WindowText, textstyle::warningColor());
        shown->setPalette(orange);
        rows->addWidget(shown);
    }
    content_->addWidget(body);
}

}  // namespace dovra
