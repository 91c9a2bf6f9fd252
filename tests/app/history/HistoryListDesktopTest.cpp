// The history screen on a private desktop (X server, window manager, session bus) over the real
// app model of a signed-in account: a typed search, copy read back by another client, the
// context menu's copy, the audio export through Qt's dialog to a typed path and to a place
// that cannot be written, and playback over a held output, a failed one marking only its row.
// Clicks are real pointer events through XTest; screenshots are kept in "history-shots".

#include "tests/app/model/AppModelFixture.hpp"
#include "tests/app/model/HeldAudioOutput.hpp"
#include "tests/support/desktop/Screenshot.hpp"

#include "audio/AACEncoder.hpp"
#include "foundation/Localization.hpp"
#include "history/HistoryRow.hpp"
#include "history/HistoryRowTexts.hpp"
#include "history/HistoryRowsView.hpp"
#include "history/HistoryView.hpp"
#include "service/DovraAPI.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/DictationAudioPlayer.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/PointerUser.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"
#include "ui/FilePanel.hpp"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace dovra::test {
namespace {

using namespace std::chrono_literals;

// Drives the history screen from outside with clicks and keys and checks both what the widgets
// show and what leaves the program: clipboard contents, exported files, message boxes. SetUp signs
// in, stores three entries and hands their store to a HistoryView. Work then moves on two tracks,
// Qt's events and the fixture's `queue`, and `settle` and `pumpUntil` run both so that results
// reach the widgets before a check. Two kinds of time are in use: waits for the X server and other
// processes run on the real clock, while the screen's own delays pass when a test advances the
// fixture's `clock`.
std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }
// The screen's texts come from two tables, so a check has to name the right one:
// "history.no_match" is looked up here, "history.audio.stop" through `veltan`.
std::string appText(const char* key) { return l10n::text(key, l10n::kAppDefaultTable); }

class HistoryListDesktopTest : public AppModelFixture {
protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        // A skip in the base SetUp ends just that function, so it is checked here before anything
        // is built on the fixture. TearDown still runs after a skip and then resets empty
        // pointers, which does nothing.
        if (IsSkipped()) return;
        static int argc = 1;
        static char name[] = "test_app_screens";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        pointer_ = std::make_unique<PointerUser>(screen_.displayName());
        // Signing in comes first, because everything below works on `account`.
        startSignedIn();
        account->setAutoRecoveryEnabled(false);
        // Enabled before the entries with `sound` are added; the export test loads milk's bytes
        // back from this archive.
        account->history().audio()->setEnabled(true);
        const Bytes sound = AACEncoder::encode(goForward(), 0.0);
        const Date now = clock->date();
        // The three entries differ on purpose. The bank entry has neither a heard text nor audio,
        // the meeting entry has both, and the milk entry has audio alone. Their dates lie 300, 200
        // and 100 s back, so milk is the newest.
        bank =
            account->history().add("Call the bank", "dictation", Date{now.secondsSince2001 - 300});
        meeting = account->history().add("Meeting at noon", "selection-polish",
                                         Date{now.secondsSince2001 - 200},
                                         std::string("the meeting is at twelve"), sound);
        milk = account->history().add("Buy milk and bread", "dictation",
                                      Date{now.secondsSince2001 - 100}, std::nullopt, sound);

        list_ = std::make_unique<HistoryView>(
            ScreenContext{queue, clock, pool, HeldAudioOutput::factory(output)});
        // This shared pointer points at the history but shares ownership of the account, so the
        // store cannot go away while the view holds it.
        list_->setInputs(std::shared_ptr<HistoryStore>(account, &account->history()),
                         model->engine().value(), model->historyRevision().value());
        list_->resize(620, 440);
        list_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(list_.get()));
        settle();
        // The tests start from a list that has finished its first read; they take their rows from
        // it without waiting again.
        ASSERT_EQ(list_->rows()->builtRows().size(), 3u);
    }

    void TearDown() override {
        // The view goes first, since it uses the fixture's queue, clock and pool and plays through
        // `output`. The application goes last, after every widget.
        list_.reset();
        pointer_.reset();
        AppModelFixture::TearDown();
        app_.reset();
    }

    // The list's reads and work have ended and the widgets have drawn what came back.
    void settle() {
        // Reaching the limit is not reported here; the check that follows the call then fails on
        // what is missing.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            queue->runUntilIdle();
            if (!list_->model()->isBusy()) break;
            // The model waits for work that ends elsewhere, so this blocks on the queue for up to
            // 20 ms instead of spinning, then gives Qt's events another turn.
            queue->runUntil([&] { return !list_->model()->isBusy(); }, 20ms);
        }
        // The model being idle does not mean that the widgets have drawn. Handling an event may
        // queue work and the work may post events, so both are run a few more times.
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::processEvents();
            queue->runUntilIdle();
        }
    }

    bool pumpUntil(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The condition is tested before the time limit and before any event is run, so one that
        // already holds returns at once. Conditions are called many times and have to bear that.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            queue->runUntilIdle();
        }
        return true;
    }

    HistoryRow* row(const HistoryEntry& entry) const { return list_->rows()->rowFor(entry.id); }

    template <typename T>
    T* control(QWidget* in, const char* name) const {
        T* found = in->findChild<T*>(QString::fromLatin1(name));
        // Reports the missing name and still returns null, since a method with a result cannot use
        // ASSERT. `click` stops at the null.
        if (!found) ADD_FAILURE() << "no control " << name;
        return found;
    }

    // A real click, then the list's work and drawing.
    void click(QWidget* widget) {
        ASSERT_NE(widget, nullptr);
        pointer_->click(widget);
        // The click travels through the X server. Without this pause `settle` could find the model
        // idle before the press had arrived and return too early.
        pumpFor(150ms);
        settle();
    }

    // Runs Qt's events alone and leaves `queue` untouched, so finished work is not delivered until
    // `settle` or `pumpUntil` runs.
    void pumpFor(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }

    // What another client reads from the clipboard in `format`; this process serves it.
    std::optional<std::string> clipboard(const char* format) {
        QProcess xclip;
        xclip.start(QStringLiteral("xclip"),
                    {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                     QStringLiteral("-o"), QStringLiteral("-t"), QString::fromLatin1(format)});
        // The clipboard's contents are served by this process, so its events have to run while
        // xclip asks for them. Blocking in `waitForFinished` here would leave the request
        // unanswered.
        if (!pumpUntil([&] { return xclip.state() == QProcess::NotRunning; })) {
            xclip.kill();
            xclip.waitForFinished();
            return std::nullopt;
        }
        // A reader that fails, for instance because the format is not on offer, gives no value.
        // That keeps it apart from an empty text.
        if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0) {
            return std::nullopt;
        }
        return xclip.readAllStandardOutput().toStdString();
    }

    void shoot(const std::string& name) {
        pumpFor(100ms);
        keepScreenshot("history-shots", name);
    }

    QWidget* visibleTopLevel(const char* className) const {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // `inherits` also accepts subclasses, which is why callers can cast the result to the
            // Qt class they named.
            if (widget->isVisible() && widget->inherits(className)) return widget;
        }
        return nullptr;
    }

    // Exports `entry`'s audio through the bar's button and types `path` into Qt's dialog.
    void exportTo(const HistoryEntry& entry, const std::filesystem::path& path) {
        click(control<QToolButton>(row(entry), "history.audio.export"));
        ASSERT_TRUE(pumpUntil([&] { return visibleTopLevel("QFileDialog") != nullptr; }));
        auto* dialog = static_cast<QFileDialog*>(visibleTopLevel("QFileDialog"));
        // The steps below rely on Qt's own dialog: a native one would have no "fileNameEdit" child
        // to type into.
        EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text().toStdString(), dictationAudioExportName(entry.createdAt));
        shoot("export-dialog");
        // The field opens with the suggested name. Selecting it makes the typed path replace that
        // name instead of being added to it.
        name->selectAll();
        QTest::keyClicks(name, QString::fromStdString(path.string()));
        QTest::keyClick(name, Qt::Key_Return);
        ASSERT_TRUE(pumpUntil([&] { return visibleTopLevel("QFileDialog") == nullptr; }));
        settle();
    }

    // The first of this class's own members and so the last of them destroyed, after the
    // application and the pointer that are connected to its display.
    PrivateDesktop screen_{{.screen = "800x600x24", .session = true}};
    ScopedEnv platform_{"QT_QPA_PLATFORM", "xcb"};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<PointerUser> pointer_;
    // Shared with the factory given to the view, so a test can change how the output behaves after
    // the view has been built.
    std::shared_ptr<HeldOutputLog> output = std::make_shared<HeldOutputLog>();
    std::unique_ptr<HistoryView> list_;
    ScratchFolder exports_;
    HistoryEntry bank;
    HistoryEntry meeting;
    HistoryEntry milk;
};

TEST_F(HistoryListDesktopTest, ATypedSearchFiltersTheRows) {
    shoot("list");
    auto* search = control<QLineEdit>(list_.get(), "history.search");
    click(search);
    ASSERT_TRUE(pumpUntil([&] { return search->hasFocus(); }));
    // Upper case against "the meeting is at twelve" shows that case does not count. The entry's
    // main text, "Meeting at noon", has no such word, so the match has to come from the heard
    // text.
    QTest::keyClicks(search, QStringLiteral("TWELVE"));
    settle();
    EXPECT_EQ(list_->model()->query(), "TWELVE");
    std::vector<HistoryRow*> rows = list_->rows()->builtRows();
    ASSERT_EQ(rows.size(), 1u) << "a match in the heard text alone";
    EXPECT_EQ(rows[0]->entry().id, meeting.id);
    shoot("search");

    // Typed after what is already there, so the query becomes "TWELVE nowhere", which is in none
    // of the entries.
    QTest::keyClicks(search, QStringLiteral(" nowhere"));
    settle();
    auto* placeholder = control<QLabel>(list_.get(), "history.placeholder");
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_EQ(placeholder->text().toStdString(), appText("history.no_match"));
    shoot("no-match");
}

TEST_F(HistoryListDesktopTest, CopyPutsThePlainTextAloneOnTheClipboard) {
    // The pointer is kept because the button changes its object name once it has copied; a second
    // search for "action.copy" in this row would then find nothing.
    auto* copy = control<QToolButton>(row(milk), "action.copy");
    click(copy);
    EXPECT_EQ(copy->objectName().toStdString(), "action.copied");
    EXPECT_EQ(copy->accessibleName().toStdString(), appText("action.copied"));
    EXPECT_EQ(clipboard("UTF8_STRING"), "Buy milk and bread");
    // TARGETS is the X11 request for the list of formats the clipboard's owner offers, so a rich
    // text version would appear in it.
    const std::optional<std::string> targets = clipboard("TARGETS");
    ASSERT_TRUE(targets.has_value());
    EXPECT_EQ(targets->find("html"), std::string::npos) << *targets;
    shoot("copied");

    // The heard version, from the row's picker: the copy button comes back.
    auto* meetingCopy = control<QToolButton>(row(meeting), "action.copy");
    click(meetingCopy);
    ASSERT_EQ(meetingCopy->objectName().toStdString(), "action.copied");
    // Choosing the other version resets the button, because what it copied is no longer what the
    // row shows.
    click(control<QAbstractButton>(row(meeting), "history.original"));
    EXPECT_EQ(meetingCopy->objectName().toStdString(), "action.copy");
    click(meetingCopy);
    EXPECT_EQ(clipboard("UTF8_STRING"), "the meeting is at twelve");
}

TEST_F(HistoryListDesktopTest, TheContextMenuCopiesWithoutChangingTheButton) {
    HistoryRow* target = row(bank);
    // The event carries the same point twice, in the row's own coordinates and in those of the
    // screen, as a real right click would.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 10),
                            target->mapToGlobal(QPoint(20, 10)));
    QApplication::sendEvent(target, &event);
    QMenu* menu = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        menu = target->findChild<QMenu*>(QStringLiteral("history.row.menu"));
        return menu && menu->isVisible();
    }));
    // No audio: copy and delete only.
    ASSERT_EQ(menu->actions().size(), 2);
    shoot("context-menu");
    QAction* copy = menu->actions()[0];
    EXPECT_EQ(copy->objectName().toStdString(), "action.copy");
    pointer_->click(menu->mapToGlobal(menu->actionGeometry(copy).center()));
    // Each try starts a new xclip, since the menu's action may not have run yet when the first one
    // reads.
    ASSERT_TRUE(pumpUntil([&] { return clipboard("UTF8_STRING") == "Call the bank"; }));
    // The search by name is part of the check: had the menu changed the button to "action.copied",
    // `control` would report it missing.
    EXPECT_EQ(control<QToolButton>(row(bank), "action.copy")->accessibleName().toStdString(),
              appText("action.copy"));
}

TEST_F(HistoryListDesktopTest, ExportWritesTheArchivedBytesToATypedPath) {
    const std::filesystem::path path = exports_.path() / "kept.m4a";
    exportTo(milk, path);
    const std::optional<Bytes> archived = account->history().audio()->load(milk.id);
    ASSERT_TRUE(archived.has_value());
    std::ifstream in(path, std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), {});
    // Compared byte for byte with the archive, so an export that encoded the sound again would not
    // pass.
    EXPECT_EQ(written, *archived);
    EXPECT_EQ(visibleTopLevel("QMessageBox"), nullptr);
}

TEST_F(HistoryListDesktopTest, AnExportThatCannotBeWrittenSaysSo) {
    // A folder cannot be made under a regular file, whoever runs the test.
    const std::filesystem::path blocker = exports_.path() / "a-file";
    std::ofstream(blocker) << "x";
    exportTo(milk, blocker / "inside.m4a");
    ASSERT_TRUE(pumpUntil([&] { return visibleTopLevel("QMessageBox") != nullptr; }));
    auto* message = static_cast<QMessageBox*>(visibleTopLevel("QMessageBox"));
    EXPECT_EQ(message->text().toStdString(), veltan("history.audio.export_failed"));
    EXPECT_EQ(message->windowModality(), Qt::WindowModal);
    shoot("export-failed");
    // Accepting the message has to clear the failure in the model too, otherwise the model would
    // go on reporting an export that the user has already dismissed.
    message->accept();
    settle();
    EXPECT_FALSE(list_->model()->exportFailure());
}

TEST_F(HistoryListDesktopTest, PlayAndStop) {
    auto* play = control<QToolButton>(row(milk), "history.audio.play");
    // Uses `findChild` directly, because `control` counts a missing button as a failure and here
    // its absence is what is expected: this entry has no audio.
    EXPECT_EQ(row(bank)->findChild<QToolButton*>(QStringLiteral("history.audio.play")), nullptr);
    click(play);
    ASSERT_TRUE(
        pumpUntil([&] { return list_->model()->player()->playingID().value() == milk.id; }));
    settle();
    EXPECT_EQ(play->objectName().toStdString(), "history.audio.stop");
    EXPECT_EQ(play->accessibleName().toStdString(), veltan("history.audio.stop"));
    auto* speed = control<QToolButton>(row(milk), "history.audio.speed");
    EXPECT_TRUE(speed->isVisible());
    EXPECT_EQ(speed->text().toStdString(), "1×");
    // The speed button exists in each row with audio but is hidden there until that row plays.
    EXPECT_FALSE(control<QToolButton>(row(meeting), "history.audio.speed")->isVisible());
    shoot("playing");
    // The same button stops the playback; only its name and its accessible text have changed since
    // the first click.
    click(play);
    ASSERT_TRUE(pumpUntil([&] { return !list_->model()->player()->playingID().value(); }));
    settle();
    EXPECT_EQ(play->objectName().toStdString(), "history.audio.play");
    EXPECT_FALSE(speed->isVisible());
}

TEST_F(HistoryListDesktopTest, AFailedPlayMarksOnlyItsRow) {
    // Set before the click, so that opening the output fails on this first attempt. The failure
    // then has to show in the meeting row and leave milk's hidden.
    output->failOpen = true;
    click(control<QToolButton>(row(meeting), "history.audio.play"));
    ASSERT_TRUE(pumpUntil([&] { return list_->model()->player()->failed().value(); }));
    settle();
    EXPECT_TRUE(control<QLabel>(row(meeting), "history.audio.failed")->isVisible());
    EXPECT_FALSE(control<QLabel>(row(milk), "history.audio.failed")->isVisible());
    shoot("play-failed");
}

TEST_F(HistoryListDesktopTest, ThePendingSectionAndTheRecoveryBanner) {
    // One job the service may still answer, one too old for that.
    static const Bytes speech = AACEncoder::encode(goForward(), 0.0);
    // The ages are 10 minutes and 25 hours. The younger job is saved first, yet the older one is
    // expected on top, so the order must come from the dates and not from the saving.
    for (double age : {600.0, 90'000.0}) {
        const Date made{clock->date().secondsSince2001 - age};
        PendingJob job;
        job.requestID = DovraAPI::newRequestID(made);
        job.options = account->voiceOptions(std::nullopt);
        job.sent = true;
        job.createdAt = made;
        account->pending().save(job, speech);
    }
    // The store is the same as before; the raised revision is what tells the view that there is
    // something new to read.
    list_->setInputs(std::shared_ptr<HistoryStore>(account, &account->history()),
                     model->engine().value(), model->historyRevision().value() + 1);
    settle();
    auto* pending = control<QWidget>(list_.get(), "history.pending");
    ASSERT_TRUE(pending->isVisible());
    const auto rows = pending->findChildren<QWidget*>(QStringLiteral("history.pending.row"));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_NE(rows[0]->findChild<QPushButton*>(QStringLiteral("history.pending.restart")), nullptr)
        << "the older job first";
    EXPECT_NE(rows[1]->findChild<QPushButton*>(QStringLiteral("history.pending.retry")), nullptr);
    shoot("pending");

    // The click opens a question and discards nothing yet. After the cancel below, no job is
    // marked for discarding and both are still listed.
    click(rows[0]->findChild<QPushButton*>(QStringLiteral("history.pending.discard")));
    ASSERT_TRUE(pumpUntil([&] { return visibleTopLevel("QMessageBox") != nullptr; }));
    auto* confirm = static_cast<QMessageBox*>(visibleTopLevel("QMessageBox"));
    EXPECT_EQ(confirm->text().toStdString(), appText("history.pending.discard_confirm"));
    EXPECT_EQ(confirm->windowModality(), Qt::WindowModal);
    shoot("discard-confirm");
    click(confirm->findChild<QPushButton*>(QStringLiteral("action.cancel")));
    EXPECT_FALSE(list_->model()->discardID());
    EXPECT_EQ(list_->model()->interrupted().size(), 2u);

    // An unreadable archive: the banner alone, no pending section and no rows.
    const std::filesystem::path folder = scratch / "sealed-test";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / HistoryStore::fileName, std::ios::binary) << "not a sealed history";
    // A second store over a folder whose file was not written by the history's sealing, so reading
    // it fails. The revision is raised beyond the one used above to make this a new input as well.
    list_->setInputs(std::make_shared<HistoryStore>(folder, box), model->engine().value(),
                     model->historyRevision().value() + 2);
    settle();
    EXPECT_TRUE(control<QWidget>(list_.get(), "history.recovery")->isVisible());
    EXPECT_FALSE(pending->isVisible());
    EXPECT_FALSE(list_->rows()->isVisible());
    shoot("recovery");
}

TEST_F(HistoryListDesktopTest, AJumpCentresAndTintsItsRowAndAnUnchangedReadKeepsTheScroll) {
    std::vector<HistoryEntry> more;
    for (int index = 0; index < 40; ++index) {
        // The dates run from 1000 to 961 s before the bank entry, one second apart, so all 40 are
        // older than the first three entries.
        more.push_back(
            account->history().add("Older entry " + std::to_string(index), "dictation",
                                   Date{bank.createdAt.secondsSince2001 - 1000 + index}));
    }
    // A reference into `more` is enough, as the vector does not grow any more. By date, the entry
    // has 5 older and 37 newer ones among the 43, so its row is far from both the first three
    // entries and the middle of the list.
    const HistoryEntry& target = more[5];
    list_->setInputs(std::shared_ptr<HistoryStore>(account, &account->history()),
                     model->engine().value(), model->historyRevision().value() + 1);
    settle();
    int jumped = 0;
    list_->setJump(HistoryJump{target.createdAt, target.id, {}}, [&jumped] { ++jumped; });
    settle();
    // The jump waits out a delay on the fixture's clock, so it happens when the time is advanced
    // here. The callback must then have been called exactly once.
    clock->advance(durationFromSeconds(HistoryListModel::jumpDelaySeconds));
    settle();
    ASSERT_EQ(jumped, 1);
    HistoryRow* shown = row(target);
    ASSERT_NE(shown, nullptr) << "the target's row is built";
    EXPECT_TRUE(shown->tinted());
    EXPECT_LE(list_->rows()->builtRows().size(), 20u) << "rows off screen are not built";
    const QWidget* viewport = list_->rows()->viewport();
    const int middle = shown->geometry().center().y();
    // The row's centre may be off the middle of the visible area by up to one row height.
    EXPECT_NEAR(middle, viewport->height() / 2, shown->height());
    shoot("jumped");

    // The host hands the same inputs again: nothing moves.
    const int scrolled = list_->rows()->verticalScrollBar()->value();
    list_->model()->reload();
    settle();
    // A reload that finds nothing new must keep both the position and the widget. Rebuilding the
    // rows would lose the reader's place, and the pointer comparison would notice it.
    EXPECT_EQ(list_->rows()->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(row(target), shown) << "the same widget";

    // The tint ends on the fixture's clock too; until this advance no time has passed since the
    // jump.
    clock->advance(durationFromSeconds(HistoryListModel::focusSeconds));
    settle();
    EXPECT_FALSE(shown->tinted());
}

TEST_F(HistoryListDesktopTest, AConfirmedResetShowsTheSavedBannerWhoseCopyCanBeSaved) {
    const std::filesystem::path folder = scratch / "sealed-test";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / HistoryStore::fileName, std::ios::binary) << "not a sealed history";
    list_->setInputs(std::make_shared<HistoryStore>(folder, box), model->engine().value(),
                     model->historyRevision().value() + 1);
    settle();
    auto* banner = control<QWidget>(list_.get(), "history.recovery");
    ASSERT_TRUE(banner->isVisible());
    click(control<QPushButton>(banner, "history.recovery.reset"));
    ASSERT_TRUE(pumpUntil([&] { return visibleTopLevel("QMessageBox") != nullptr; }));
    auto* confirm = static_cast<QMessageBox*>(visibleTopLevel("QMessageBox"));
    EXPECT_EQ(confirm->text().toStdString(), appText("history.recovery.confirm"));
    shoot("reset-confirm");
    // The box's confirming button has the same object name as the banner's, so the search starts
    // from the box; a click on the banner's would ask again.
    click(confirm->findChild<QPushButton*>(QStringLiteral("history.recovery.reset")));
    ASSERT_TRUE(pumpUntil([&] { return list_->model()->backupURL().has_value(); }));
    settle();
    EXPECT_FALSE(banner->isVisible());
    auto* saved = control<QWidget>(list_.get(), "history.recovery.saved");
    ASSERT_TRUE(saved->isVisible());
    // After the reset the history is empty, so the placeholder stands where the rows would be,
    // next to the notice about the saved copy.
    EXPECT_TRUE(control<QWidget>(list_.get(), "history.placeholder")->isVisible());
    shoot("reset-saved");

    // The copy goes where the save panel says.
    const std::filesystem::path chosen = exports_.path() / "copy.sealed";
    QString proposed;
    // Answers the save panel in place of a user, calling `done` with the chosen path right away.
    // The function captures locals by reference, so it is removed again below before they go out
    // of scope.
    FilePanel::setAnswerer([&](FilePanel::Mode mode, QWidget*, const FilePanel::Request& request,
                               FilePanel::Done done) {
        EXPECT_EQ(mode, FilePanel::Mode::save);
        proposed = request.suggestedName;
        done(chosen);
    });
    click(control<QPushButton>(saved, "history.recovery.export"));
    FilePanel::setAnswerer({});
    // Waits for the file itself, since the copy may be written after the panel has been answered.
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(chosen); }));
    EXPECT_EQ(proposed.toStdString(), list_->model()->backupURL()->filename().string());
    std::ifstream in(chosen, std::ios::binary);
    // The copy has to hold the unreadable file's own bytes, which shows that the reset kept the
    // old contents and did not replace them with a new empty history.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "not a sealed history");
}

}  // namespace
}  // namespace dovra::test
