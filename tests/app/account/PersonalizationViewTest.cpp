// The personalization section and its two sheets, offscreen, over a real account at the
// stand-in: the section's three states, its pure rows, the sheets' controls per model state.

#include "ReadingModelFixture.hpp"

#include "account/PersonalizationReadingSheet.hpp"
#include "account/PersonalizationView.hpp"
#include "account/SpeakerRegionSheet.hpp"
#include "personalization/PersonalizationError.hpp"
#include "personalization/VoiceEvidenceStore.hpp"
#include "ui/UserMessage.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <sys/stat.h>

namespace dovra::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pins how an analysis turns into lines. Accent and region share the first line, joined by a
// middle dot when both are set, the traits follow one per line, and an empty part leaves no blank
// line: "light", "Bavaria" and the trait "calm" make two lines, not three.
TEST(PersonalizationSectionRules, AnalysisLines) {
    struct Row {
        std::string accent;
        std::string region;
        std::vector<std::string> traits;
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"", "", {"calm", "low"}, {"calm", "low"}},
        {"", "Bavaria", {"calm"}, {"Bavaria", "calm"}},
        {"light", "", {}, {"light"}},
        {"light", "Bavaria", {"calm"}, {"light \u00B7 Bavaria", "calm"}},
        {"", "", {}, {}},
    };
    for (const Row& row : rows) {
        VoiceAnalysis analysis;
        analysis.accent = row.accent;
        analysis.region = row.region;
        analysis.traits = row.traits;
        // Set for each row and expected in none: the summary has a label of its own in the section
        // and must not slip into these lines.
        analysis.summary = "ignored here";
        EXPECT_EQ(PersonalizationView::analysisLines(analysis), row.lines)
            << row.accent << "|" << row.region;
    }
}

TEST(PersonalizationSectionRules, RegionText) {
    struct Row {
        std::optional<SpeakerRegion> region;
        std::string locale;
        std::string text;
    };
    // The country's name follows the locale, so DE is "Germany" in English and "Deutschland" in
    // German. The area is appended when it isn't empty, and the third field, "strong" in the row
    // for France, leaves no trace in the text.
    const std::vector<Row> rows = {
        {SpeakerRegion{"DE", "Bavaria", ""}, "en", "Germany \u00B7 Bavaria"},
        {SpeakerRegion{"DE", "", ""}, "de", "Deutschland"},
        {SpeakerRegion{"FR", "", "strong"}, "en", "France"},
        // No name for the code: the code itself.
        {SpeakerRegion{"QQ", "Nowhere", ""}, "en", "QQ \u00B7 Nowhere"},
        {std::nullopt, "en", veltan("personal.region.none")},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PersonalizationView::regionText(row.region, row.locale), row.text) << row.text;
    }
}

TEST(SpeakerRegionSheetRules, CountryCodesAreTwoLettersInCodePointOrderOfTheirNames) {
    const std::vector<std::string> codes = SpeakerRegionSheet::countryCodes("en");
    // A lower bound, since the exact number depends on the ICU data. It also makes sure that
    // codes.back() below has an element to return.
    ASSERT_GT(codes.size(), 200u);
    for (const std::string& code : codes) EXPECT_EQ(code.size(), 2u) << code;
    // Compares each name with the one before it, so the loop starts at 1. std::string compares
    // bytes, which for UTF-8 is code point order: "Å" begins with the byte 0xC3, above all ASCII
    // letters. Equal neighbours are allowed.
    for (std::size_t i = 1; i < codes.size(); ++i) {
        EXPECT_LE(SpeakerRegionSheet::countryName(codes[i - 1], "en"),
                  SpeakerRegionSheet::countryName(codes[i], "en"));
    }
    // Bytewise, not collation: "Åland Islands" sorts after every plain Latin name.
    EXPECT_EQ(SpeakerRegionSheet::countryName(codes.back(), "en"), "\u00C5land Islands");

    // Equal names keep ICU's order.
    std::vector<std::string> icuOrder;
    // Takes the place of the real name lookup. It notes each code it is asked for and names ZW "a"
    // and the others "b", so ZW must move to the front while the rest, all equal, must stay in the
    // order they were asked in.
    const auto same = [&](const std::string& code, const std::string&) {
        icuOrder.push_back(code);
        return std::string(code == "ZW" ? "a" : "b");
    };
    const std::vector<std::string> sorted = SpeakerRegionSheet::countryCodes("en", same);
    // Equal sizes also mean one lookup per code: a lookup in each comparison of the sort would
    // make icuOrder longer.
    ASSERT_EQ(sorted.size(), icuOrder.size());
    EXPECT_EQ(sorted.front(), "ZW");
    std::vector<std::string> rest(sorted.begin() + 1, sorted.end());
    // ZW is taken out of the recorded order too, so that both lists hold just the codes with equal
    // names.
    std::erase(icuOrder, std::string("ZW"));
    EXPECT_EQ(rest, icuOrder);
}

// The widgets over the fixture's account, in an offscreen application.
class PersonalizationScreensTest : public ReadingModelFixture {
protected:
    void SetUp() override {
        ReadingModelFixture::SetUp();
        if (IsSkipped()) return;
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
        // must outlast this function.
        static int argc = 1;
        static char name[] = "test_app_account";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override {
        // The widgets have to go while the application exists, and their pending deletions are
        // flushed before the account and the queue beneath them are taken down. The application
        // itself goes last.
        section_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ReadingModelFixture::TearDown();
        app_.reset();
    }

    // lease and notices are passed as pointers into the fixture, so a view made from these must
    // not outlive it. TearDown sees to that by resetting section_ first.
    ReadingModel::Dependencies dependencies() {
        ReadingModel::Dependencies d;
        d.account = account;
        d.queue = queue;
        d.clock = clock;
        d.pool = pool;
        d.microphone = tenths;
        d.temporary = temp;
        d.lease = &lease;
        d.notifications = &notices;
        return d;
    }

    // Builds the view on first use, so a test can change the account beforehand and have a new
    // section find that state. shown() without a root and shownKeys() read section_ directly, so a
    // test must have called this before them.
    PersonalizationView& section() {
        if (!section_) {
            section_ = std::make_unique<PersonalizationView>(account, dependencies());
            section_->show();
            settle();
        }
        return *section_;
    }
    // Runs the model's turns first, then the Qt events they caused, then the deferred deletes. The
    // last step is needed because processEvents, called without a running event loop, leaves those
    // alone, and closed sheets would still be found as children.
    void settle() {
        queue->runUntilIdle();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    template <typename T = QWidget>
    T* shown(const char* key, QWidget* in = nullptr) {
        QWidget* root = in ? in : section_.get();
        for (T* found : root->findChildren<T*>(QString::fromLatin1(key))) {
            // isVisibleTo(root) looks at the widgets between the control and root, so a control
            // inside a hidden row doesn't count, whether or not root itself is on screen.
            if (found->isVisibleTo(root)) return found;
        }
        return nullptr;
    }
    // The keys of the section's shown controls, in order.
    std::vector<std::string> shownKeys() {
        std::vector<std::string> keys;
        for (QWidget* widget : section_->findChildren<QWidget*>()) {
            const std::string key = widget->objectName().toStdString();
            // Leaves out the containers, the headers and the region's value label. The order is
            // that of the object tree as findChildren walks it, so the expected lists also depend
            // on the order in which the view creates its widgets.
            if (key.starts_with("personal.") && key != "personal.body" &&
                key != "personal.section" && key != "personal.region.value" &&
                !key.starts_with("personal.header") && widget->isVisibleTo(section_.get())) {
                keys.push_back(key);
            }
        }
        return keys;
    }
    // Writes to the store directly, around the view, under the store's current epoch. Tests that
    // do this with a section already built call refresh() afterwards.
    void storeAnalysis(VoiceAnalysis analysis) {
        PersonalizationStore& store = *account->personalization();
        store.storeAnalysis(analysis, clock->date(), store.epoch(), true);
    }

    std::unique_ptr<QApplication> app_;
    std::unique_ptr<PersonalizationView> section_;
    // Set when the fixture is constructed, before SetUp makes the application, because Qt picks
    // its platform at that moment.
    ScopedEnv platform_{"QT_QPA_PLATFORM", "offscreen"};
};

TEST_F(PersonalizationScreensTest, TheThreeStates) {
    // Makes the test start without consent, whatever the base fixture left in the store.
    account->personalization()->reset();
    section();
    EXPECT_FALSE(section().consented());
    EXPECT_THAT(shownKeys(), ElementsAre("personal.turn_on"));

    section().grantConsent();
    settle();
    EXPECT_TRUE(section().consented());
    // Consent without an analysis offers personal.start. Once an analysis is stored,
    // personal.run_again takes its place in the list below.
    EXPECT_THAT(shownKeys(), ElementsAre("personal.region", "personal.no_analysis",
                                         "personal.start", "personal.withdraw"));

    VoiceAnalysis analysis;
    analysis.summary = "A calm, low voice.";
    analysis.accent = "light";
    analysis.traits = {"steady pace"};
    storeAnalysis(analysis);
    section().refresh();
    settle();
    EXPECT_THAT(
        shownKeys(),
        ElementsAre("personal.region", "personal.summary", "personal.line.0", "personal.line.1",
                    "personal.analysed", "personal.use_hints", "personal.evidence",
                    "personal.run_again", "personal.reset", "personal.withdraw"));
    EXPECT_EQ(shown<QLabel>("personal.line.0")->text().toStdString(), "light");

    // Withdraw through its dialog's destructive button.
    section().askWithdraw();
    settle();
    ASSERT_NE(section().withdrawDialog(), nullptr);
    EXPECT_TRUE(section().confirmWithdraw());
    // Searched for inside the dialog, because the section has a control with the same object name,
    // which opens the question instead of answering it.
    auto* remove = section().withdrawDialog()->findChild<QPushButton*>("personal.withdraw");
    ASSERT_NE(remove, nullptr);
    remove->click();
    settle();
    EXPECT_FALSE(section().confirmWithdraw());
    EXPECT_FALSE(section().consented());
    EXPECT_THAT(shownKeys(), ElementsAre("personal.turn_on"));
}

TEST_F(PersonalizationScreensTest, ResetKeepsConsentWithHintsAndEvidenceOff) {
    VoiceAnalysis analysis;
    analysis.summary = "A calm voice.";
    storeAnalysis(analysis);
    // Both switches are turned on in the account before the section is built, so the checks that
    // follow show that a new section reads them from there.
    account->personalization()->setUseHints(true);
    account->evidence()->setEnabled(true);
    section();
    EXPECT_TRUE(section().useHints());
    EXPECT_TRUE(section().evidence());
    // Evidence on without a reading: the note shows.
    EXPECT_NE(shown("personal.evidence_needs_reading"), nullptr);

    shown<QPushButton>("personal.reset")->click();
    settle();
    EXPECT_TRUE(section().consented());
    EXPECT_FALSE(section().analysis());
    EXPECT_FALSE(section().useHints());
    EXPECT_FALSE(section().evidence());
    // Asks the store as well as the view: the switch has to be off in what is kept, not just on
    // screen.
    EXPECT_FALSE(account->personalization()->usesHints());
    EXPECT_EQ(section().message(), std::nullopt);
    EXPECT_NE(shown("personal.no_analysis"), nullptr);
}

TEST_F(PersonalizationScreensTest, ARefusedEvidenceSwitchShowsTheMessageAndStaysOff) {
    VoiceAnalysis analysis;
    analysis.summary = "A calm voice.";
    storeAnalysis(analysis);
    section();
    // The profile is cleared behind the section's back: evidence is not ready any more.
    account->personalization()->clearProfile();
    // The checkbox is still there from before the profile was cleared, as nothing has refreshed
    // the section since. The click is therefore what meets the refusal.
    shown<QCheckBox>("personal.evidence")->click();
    settle();
    EXPECT_FALSE(section().evidence());
    EXPECT_FALSE(account->evidence()->isEnabled());
    // Made by userMessage from the same kind of error, so the test pins which error is shown and
    // not its wording.
    const std::string refused = userMessage(
        std::make_exception_ptr(VoiceEvidenceError(VoiceEvidenceError::Kind::notReady)));
    EXPECT_EQ(section().message(), refused);
    ASSERT_NE(shown<QLabel>("personal.message"), nullptr);
    EXPECT_EQ(shown<QLabel>("personal.message")->text().toStdString(), refused);

    // With an analysis again the switch shows off; the message stays until an action works.
    storeAnalysis(analysis);
    section().refresh();
    settle();
    ASSERT_NE(shown<QCheckBox>("personal.evidence"), nullptr);
    EXPECT_FALSE(shown<QCheckBox>("personal.evidence")->isChecked());
    EXPECT_EQ(section().message(), refused);
    // The same click succeeds now that a profile is stored, and its success is what clears the
    // message.
    shown<QCheckBox>("personal.evidence")->click();
    settle();
    EXPECT_TRUE(section().evidence());
    EXPECT_EQ(section().message(), std::nullopt);
    // On, with no reading yet: the note.
    EXPECT_NE(shown("personal.evidence_needs_reading"), nullptr);
}

TEST_F(PersonalizationScreensTest, ResetAndWithdrawShowTheStorageErrorOfAFileThatStays) {
    VoiceAnalysis analysis;
    analysis.summary = "A calm voice.";
    storeAnalysis(analysis);
    section();
    // A folder with a file in it where the sealed file lies: removing it fails, also for root.
    const auto sealed = account->directory() / PersonalizationStore::fileName;
    // The file must go first, since create_directories can't make a folder where a regular file
    // has the name. The folder "inside" keeps the new one from being empty, and a plain remove
    // refuses a folder that isn't empty.
    std::filesystem::remove(sealed);
    std::filesystem::create_directories(sealed / "inside");
    for (const char* action : {"reset", "withdraw"}) {
        SCOPED_TRACE(action);
        if (std::string(action) == "reset") {
            shown<QPushButton>("personal.reset")->click();
        } else {
            // Goes straight to the withdrawal, without the dialog that askWithdraw() puts up.
            section().withdraw();
        }
        settle();
        ASSERT_TRUE(section().message().has_value());
        EXPECT_NE(shown<QLabel>("personal.message"), nullptr);
    }
}

TEST_F(PersonalizationScreensTest, TheRegionSheetSavesNormalisesClearsAndKeepsARefusedInput) {
    section();
    section().openRegion();
    settle();
    SpeakerRegionSheet* sheet = section().speakerRegionSheet();
    ASSERT_NE(sheet, nullptr);
    auto* area = sheet->findChild<QLineEdit*>("personal.region.area");
    auto* country = sheet->findChild<QComboBox*>("personal.region.country");
    EXPECT_FALSE(area->isEnabled()) << "no country yet";
    // An empty code stands for no country, the same value that setCountry("") selects further
    // down.
    EXPECT_EQ(country->currentData().toString(), QString());

    sheet->setCountry("DE");
    // The marks at both ends and the surplus spaces go on saving: "  ##Upper   Bavaria!! " is
    // stored as "Upper Bavaria".
    sheet->setArea("  ##Upper   Bavaria!! ");
    EXPECT_TRUE(area->isEnabled());
    sheet->findChild<QPushButton*>("action.save")->click();
    settle();
    EXPECT_EQ(section().speakerRegionSheet(), nullptr);
    ASSERT_TRUE(account->personalization()->region().has_value());
    EXPECT_EQ(account->personalization()->region()->area, "Upper Bavaria");
    // The row's accessible description must carry the same text that regionText gives, so that a
    // screen reader gets the saved region too.
    EXPECT_EQ(shown("personal.region")->accessibleDescription().toStdString(),
              PersonalizationView::regionText(account->personalization()->region(),
                                              SpeakerRegionSheet::displayLocale()));

    // Opened again: the stored form shows.
    section().openRegion();
    settle();
    // Fetched again after each opening, as the earlier pointer belongs to a sheet that has been
    // closed and deleted.
    sheet = section().speakerRegionSheet();
    EXPECT_EQ(sheet->country(), "DE");
    EXPECT_EQ(sheet->findChild<QLineEdit*>("personal.region.area")->text().toStdString(),
              "Upper Bavaria");

    // None with an area still typed clears.
    sheet->setCountry("");
    sheet->save();
    settle();
    EXPECT_FALSE(account->personalization()->region().has_value());

    // A refusal keeps the sheet and the input.
    section().openRegion();
    settle();
    sheet = section().speakerRegionSheet();
    // Closed after the sheet has opened, so that the refusal comes from the save and not from the
    // opening.
    account->close();
    sheet->setCountry("FR");
    sheet->setArea("Lyon");
    sheet->save();
    settle();
    // The same pointer as before: the sheet stayed open and was not replaced by a new one, which
    // would have lost the input.
    ASSERT_EQ(section().speakerRegionSheet(), sheet);
    ASSERT_TRUE(sheet->error().has_value());
    EXPECT_EQ(sheet->country(), "FR");
    EXPECT_EQ(sheet->findChild<QLineEdit*>("personal.region.area")->text().toStdString(), "Lyon");
    auto* error = sheet->findChild<QLabel*>("personal.region.error");
    EXPECT_TRUE(error->isVisibleTo(sheet));
    EXPECT_EQ(error->text().toStdString(), *sheet->error());
}

TEST_F(PersonalizationScreensTest, TheReadingSheetShowsOneControlPerState) {
    scriptFor("en", 60, {"Read this aloud.", "personal.record"});
    // Scripted before openReading(), which sends the request. Holding the answer keeps the sheet
    // in its state without a script for as long as the checks need.
    standin().script({{"path", kScriptPath}, {"hold", true}, {"then", "serve"}});
    section().openReading();
    settle();
    PersonalizationReadingSheet* sheet = section().readingSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(section().reading());
    // Collects which of the five controls show, in the order of this list and not of the layout.
    // The expected lists below follow it, with "rec.discard" ahead of "personal.finish".
    const auto controls = [&] {
        std::vector<std::string> keys;
        for (const char* key : {"personal.done", "personal.analysing", "rec.discard",
                                "personal.finish", "personal.record"}) {
            if (shown(key, sheet)) keys.push_back(key);
        }
        return keys;
    };
    // Before the script: record shown, disabled.
    ASSERT_TRUE(until([&] { return standin().held(kScriptPath) == 1; }));
    settle();
    EXPECT_THAT(controls(), ElementsAre("personal.record"));
    EXPECT_FALSE(shown<QPushButton>("personal.record", sheet)->isEnabled());
    standin().release(kScriptPath);
    ASSERT_TRUE(until([&] { return !sheet->model()->steps().empty(); }));
    // The model has its steps now, but the widgets follow through the queue and Qt's events, so
    // the button is looked at after this.
    settle();
    EXPECT_TRUE(shown<QPushButton>("personal.record", sheet)->isEnabled());
    // A key-like step is shown as written.
    EXPECT_EQ(shown<QLabel>("personal.step.1.text", sheet)->text().toStdString(),
              "personal.record");

    shown<QPushButton>("personal.record", sheet)->click();
    ASSERT_TRUE(until([&] { return sheet->model()->isRecording(); }));
    settle();
    EXPECT_THAT(controls(), ElementsAre("rec.discard", "personal.finish"));

    standin().script({{"path", kProfilePath}, {"hold", true}, {"then", "serve"}});
    speak(3.5);
    shown<QPushButton>("personal.finish", sheet)->click();
    // The finish runs on after the click while the upload is held, so its task is put in the
    // fixture's list of finishes.
    finishes.push_back(sheet->model()->finishTask());
    ASSERT_TRUE(uploadHeld());
    settle();
    EXPECT_THAT(controls(), ElementsAre("personal.analysing"));

    standin().release(kProfilePath);
    ASSERT_TRUE(drive([&] { return sheet->model()->done(); }));
    settle();
    EXPECT_THAT(controls(), ElementsAre("personal.done"));

    // Closing refreshes the section: the new analysis shows.
    sheet->findChild<QPushButton*>("action.clear")->click();
    settle();
    EXPECT_FALSE(section().reading());
    EXPECT_TRUE(section().analysis().has_value());
    EXPECT_NE(shown("personal.run_again"), nullptr);
}

TEST_F(PersonalizationScreensTest, ClosingTheReadingSheetDuringAHeldUploadLeavesNothingRunning) {
    scriptFor("en", 60);
    section().openReading();
    settle();
    PersonalizationReadingSheet* sheet = section().readingSheet();
    ASSERT_TRUE(until([&] { return !sheet->model()->steps().empty(); }));
    // Weak, because an owning pointer in the test would itself keep the model alive after its
    // sheet.
    std::weak_ptr<ReadingModel> first = sheet->model();
    runFlow(sheet->model()->record());
    standin().script({{"path", kProfilePath}, {"hold", true}, {"then", "serve"}});
    speak(3.5);
    finishTake(*sheet->model());
    ASSERT_TRUE(uploadHeld());
    settle();

    sheet->findChild<QPushButton*>("action.clear")->click();
    settle();
    // Checked while the upload is still held: closing the sheet must by itself free the model,
    // give back the lease and remove the take's file, without waiting for the service to answer.
    EXPECT_EQ(section().readingSheet(), nullptr);
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(lease.isTaken());
    EXPECT_THAT(takeFiles(), IsEmpty());
    // The upload was cancelled with the sheet.
    standin().release(kProfilePath);
    // The finish has to come to its end although the model that began it is gone.
    ASSERT_TRUE(finishesEnded());

    // A new sheet, a new model: no message from the last one.
    section().openReading();
    settle();
    ASSERT_NE(section().readingSheet(), nullptr);
    EXPECT_EQ(section().readingSheet()->model()->message(), std::nullopt);
    EXPECT_FALSE(section().readingSheet()->model()->done());
}

}  // namespace
}  // namespace dovra::test
