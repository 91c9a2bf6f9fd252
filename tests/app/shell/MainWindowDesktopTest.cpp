// The main window on a private desktop: the sections and what selects them, the detail's
// navigation stack rebuilt only when the section or the account changes, the history jump
// handed to the one screen that carries it out, the update footer, and the sign-out switch.

#include "MainWindowFixture.hpp"

#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "dictionary/DictionarySettingsView.hpp"
#include "foundation/Localization.hpp"
#include "home/HomeView.hpp"

#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QWindow>

namespace dovra::test {
namespace {

std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }
std::string appText(const char* key) { return l10n::text(key, l10n::kAppDefaultTable); }

HistoryJump entryJump(double near, const char* entry) {
    return HistoryJump{Date{near}, std::string(entry), std::nullopt};
}
HistoryJump recordingJump(double near, const char* recording) {
    return HistoryJump{Date{near}, std::nullopt, std::string(recording)};
}

// Counts the button releases the window is handed, so a test knows a click has reached it
// even where the widget under it, disabled, does nothing with it.
class ReleaseCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) ++count;
        return false;
    }
};

using MainWindowTest = MainWindowFixture;

TEST_F(MainWindowTest, OpensOnHomeWithItsRowSelectedAndNoSelectionStillShowsHome) {
    EXPECT_EQ(selectedRows(), std::vector<std::string>{"home"});
    EXPECT_NE(dynamic_cast<HomeView*>(detail()->root()), nullptr);
    EXPECT_EQ(detail()->title().toStdString(), veltan("mac.home"));
    EXPECT_EQ(detail()->identity(), account->user().uid + "-home");

    // The rows: titles and raw values in order, each selectable and named, with the gap
    // before settings drawn inside no row of its own.
    std::vector<std::string> raws;
    std::vector<std::string> titles;
    for (int i = 0; i < sidebar()->count(); ++i) {
        QListWidgetItem* item = sidebar()->item(i);
        EXPECT_TRUE(item->flags() & Qt::ItemIsSelectable) << i;
        EXPECT_FALSE(item->data(Qt::AccessibleTextRole).toString().isEmpty()) << i;
        raws.push_back(item->data(Qt::UserRole).toString().toStdString());
        titles.push_back(item->text().toStdString());
        EXPECT_FALSE(item->icon().isNull()) << raws.back();
    }
    ASSERT_EQ(sidebar()->count(), 5);
    // The gap once: a row counted it twice drew its selection over the gap.
    EXPECT_EQ(sidebar()->visualItemRect(sidebar()->item(4)).height(),
              sidebar()->visualItemRect(sidebar()->item(3)).height() + 14)
        << "the gap before settings";
    EXPECT_EQ(raws, (std::vector<std::string>{"home", "recordings", "history", "dictionary",
                                              "settings"}));
    EXPECT_EQ(titles, (std::vector<std::string>{
                          veltan("mac.home"), veltan("rec.title"), appText("window.history"),
                          appText("settings.dictionary"), appText("window.settings")}));
    shot("home");

    clickRow(MainSection::dictionary);
    EXPECT_EQ(detail()->title().toStdString(), appText("settings.dictionary"));
    sidebar()->clearSelection();
    settle();
    EXPECT_EQ(windows_->section(), std::nullopt);
    EXPECT_NE(dynamic_cast<HomeView*>(detail()->root()), nullptr);
    EXPECT_EQ(detail()->identity(), account->user().uid + "-");
    shot("nothing-selected");
}

TEST_F(MainWindowTest, EachSectionShowsItsScreenWithItsTitle) {
    clickRow(MainSection::recordings);
    EXPECT_EQ(recordingsMade, 1);
    EXPECT_EQ(detail()->title(), "Recordings screen");

    clickRow(MainSection::history);
    EXPECT_EQ(historiesMade, 1);
    EXPECT_EQ(detail()->title().toStdString(), appText("window.history"));
    ASSERT_TRUE(lastHistoryInputs);
    EXPECT_EQ(lastHistoryInputs->account, account);
    EXPECT_EQ(lastHistoryInputs->engine, model->engine().value());
    shot("history");

    clickRow(MainSection::settings);
    EXPECT_EQ(detail()->title().toStdString(), appText("window.settings"));
    QWidget* settings = control("section.settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->findChildren<QWidget*>("mac.inputSettings").size(), 1);
    shot("settings");

    clickRow(MainSection::dictionary);
    EXPECT_NE(dynamic_cast<DictionarySettingsView*>(detail()->root()), nullptr);
    EXPECT_EQ(detail()->title().toStdString(), appText("settings.dictionary"));
}

TEST_F(MainWindowTest, AJumpToARecordingGoesToTheRecordingsScreenAloneUntilItIsDone) {
    const HistoryJump jump = recordingJump(800000000, "rec-1");
    windows_->openHistory(jump);
    settle();
    EXPECT_EQ(windows_->section(), MainSection::recordings);
    EXPECT_EQ(selectedRows(), std::vector<std::string>{"recordings"});
    ASSERT_EQ(recordingsJumps->size(), 1u);
    EXPECT_EQ(recordingsJumps->back().jump, jump);
    shot("recordings-jump");

    // The history section, while the jump waits: the list gets none.
    clickRow(MainSection::history);
    ASSERT_EQ(historyJumps->size(), 1u);
    EXPECT_EQ(historyJumps->back().jump, std::nullopt);

    // Back on the recordings, rebuilt: the jump again, since it was not carried out.
    clickRow(MainSection::recordings);
    EXPECT_EQ(recordingsMade, 2);
    ASSERT_EQ(recordingsJumps->size(), 2u);
    EXPECT_EQ(recordingsJumps->back().jump, jump);

    recordingsJumps->back().jumped();
    EXPECT_EQ(windows_->historyJump(), std::nullopt);
    clickRow(MainSection::home);
    clickRow(MainSection::recordings);
    ASSERT_EQ(recordingsJumps->size(), 3u);
    EXPECT_EQ(recordingsJumps->back().jump, std::nullopt);
}

TEST_F(MainWindowTest, AJumpWithoutARecordingGoesToTheHistoryFromAnyScreenInTheStack) {
    // From the home screen, through the stack that holds it.
    NavigationStack::OpenHistory open = NavigationStack::openHistoryFor(detail()->root());
    ASSERT_TRUE(open);
    const HistoryJump first = entryJump(800000000, "entry-1");
    open(first);
    settle();
    EXPECT_EQ(windows_->section(), MainSection::history);
    EXPECT_EQ(selectedRows(), std::vector<std::string>{"history"});
    EXPECT_TRUE(recordingsJumps->empty());
    ASSERT_EQ(historyJumps->size(), 1u);
    EXPECT_EQ(historyJumps->back().jump, first);

    // Another jump while the history shows: the same screen, handed the new jump.
    const HistoryJump second = HistoryJump::toMoment(Date{800000500});
    NavigationStack::openHistoryFor(detail()->root())(second);
    settle();
    EXPECT_EQ(historiesMade, 1);
    ASSERT_EQ(historyJumps->size(), 2u);
    EXPECT_EQ(historyJumps->back().jump, second);

    // The first jump's late report leaves the newer one waiting; the newer one's clears it.
    (*historyJumps)[0].jumped();
    EXPECT_EQ(windows_->historyJump(), second);
    (*historyJumps)[1].jumped();
    EXPECT_EQ(windows_->historyJump(), std::nullopt);

    // A model change notice does not make a new list nor hand it anything more.
    model->refreshAccessibilityTrust();
    settle();
    EXPECT_EQ(historiesMade, 1);
    EXPECT_EQ(historyJumps->size(), 2u);
}

TEST_F(MainWindowTest, APushedScreenIsDroppedWhenTheSectionChanges) {
    auto* home = dynamic_cast<HomeView*>(detail()->root());
    ASSERT_NE(home, nullptr);
    clickButton(control("mac.shortcuts.title", home), [&] { return detail()->depth() == 2; });
    EXPECT_EQ(detail()->title().toStdString(), veltan("mac.shortcuts.title"));
    QPointer<QWidget> pushed = detail()->top();
    ASSERT_EQ(pushed->findChildren<QWidget*>("mac.inputSettings").size(), 1);
    shot("shortcuts-pushed");

    // A model change keeps the stack as it is.
    model->refreshAccessibilityTrust();
    settle();
    EXPECT_EQ(detail()->top(), pushed.data());

    clickRow(MainSection::history);
    clickRow(MainSection::home);
    EXPECT_TRUE(pushed.isNull());
    EXPECT_EQ(detail()->depth(), 1);
    EXPECT_NE(dynamic_cast<HomeView*>(detail()->root()), nullptr);
    shot("home-again");
}

TEST_F(MainWindowTest, SigningOutShowsTheSignInFormAtOnceAndSigningInReturnsToTheSection) {
    clickRow(MainSection::dictionary);
    QPointer<QWidget> dictionary = detail()->root();
    const HistoryJump waiting = entryJump(800000000, "entry-9");
    windows_->openHistory(recordingJump(800000000, "rec-9"));
    settle();
    clickRow(MainSection::dictionary);
    windows_->openHistory(waiting);
    clickRow(MainSection::dictionary);

    runFlow(session->signOut());
    settle();
    auto* content = main()->findChild<QStackedWidget*>();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->currentWidget()->findChild<QWidget*>("test.signin") != nullptr, true);
    EXPECT_EQ(detail()->depth(), 0);
    EXPECT_TRUE(dictionary.isNull());
    EXPECT_EQ(main()->findChildren<QWidget*>("section.dictionary").size(), 0);
    shot("signed-out");

    runFlow(session->signIn(email, password));
    ASSERT_TRUE(until([&] { return model->engine().value() != nullptr; }));
    settle();
    EXPECT_EQ(windows_->section(), MainSection::dictionary);
    EXPECT_EQ(selectedRows(), std::vector<std::string>{"dictionary"});
    EXPECT_EQ(detail()->identity(), account->user().uid + "-dictionary");
    EXPECT_EQ(windows_->historyJump(), waiting);
    clickRow(MainSection::history);
    ASSERT_FALSE(historyJumps->empty());
    EXPECT_EQ(historyJumps->back().jump, waiting);
    shot("signed-in-again");
}

TEST_F(MainWindowTest, TheFooterOffersAFoundUpdateAndLocksTheCheckWhileItRuns) {
    auto* check = control<QPushButton>("main.update.check");
    auto* available = control<QPushButton>("main.update.available");
    auto* status = control<QLabel>("main.update.status");
    ASSERT_TRUE(check && available && status);
    EXPECT_EQ(control<QLabel>("main.version")->text().toStdString(),
              "v" + DovraConfig::appVersion());
    EXPECT_FALSE(available->isVisible());
    EXPECT_FALSE(status->isVisible());

    standin().setStateDocument("updateManifest",
                               {{"version", "99.0"}, {"download", "https://127.0.0.1/get"}});
    standin().script({{"path", kManifestPath}, {"hold", true}, {"then", "serve"}});
    clickButton(check, [&] { return model->checkingUpdate().value(); });
    EXPECT_FALSE(check->isEnabled());
    // A second press while it runs: the button takes none, and no second check starts. The
    // click must have arrived before the check ends, or it would find the button enabled.
    ReleaseCounter releases;
    main()->windowHandle()->installEventFilter(&releases);
    pointer_->click(check);
    ASSERT_TRUE(settleUntil([&] { return releases.count == 1; }));
    main()->windowHandle()->removeEventFilter(&releases);
    ASSERT_TRUE(drive([&] { return standin().held(kManifestPath) == 1; }));
    settle();
    shot("checking");
    standin().release(kManifestPath);
    ASSERT_TRUE(drive([&] { return !model->checkingUpdate().value(); }));
    settle();
    EXPECT_EQ(standin().requests(kManifestPath).size(), 2u) << "the start's check and one more";
    EXPECT_TRUE(check->isEnabled());
    ASSERT_TRUE(model->update().value());
    ASSERT_TRUE(model->updateStatus().value()) << "the check reported an outcome";
    EXPECT_TRUE(available->isVisible());
    EXPECT_FALSE(status->isVisible()) << "a found update hides the status text";
    shot("update-found");
    clickButton(available, [&] { return !desktop->pagesOpened.empty(); });
    EXPECT_EQ(desktop->pagesOpened, std::vector<std::string>{"https://127.0.0.1/get"});
}

TEST_F(MainWindowTest, TheHistoryWindowShowsTheAccountsListOrThatNobodyIsSignedIn) {
    windows_->open("history");
    QWidget* window = windows_->window("history");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    NavigationStack* stack = windows_->historyStack();
    EXPECT_EQ(window->windowTitle().toStdString(), appText("window.history"));
    EXPECT_EQ(stack->identity(), account->user().uid);
    EXPECT_EQ(stack->title().toStdString(), appText("window.history"));
    ASSERT_EQ(historyJumps->size(), 1u);
    EXPECT_EQ(historyJumps->back().jump, std::nullopt);
    EXPECT_FALSE(NavigationStack::openHistoryFor(stack->root()));
    shot("history-window");

    runFlow(session->signOut());
    settle();
    auto* signedOut = stack->findChild<QLabel*>("history.signed_out");
    ASSERT_NE(signedOut, nullptr);
    EXPECT_EQ(signedOut->text().toStdString(), appText("history.signed_out"));
    EXPECT_EQ(stack->root(), signedOut);
    shot("history-window-signed-out");
}

}  // namespace
}  // namespace dovra::test
