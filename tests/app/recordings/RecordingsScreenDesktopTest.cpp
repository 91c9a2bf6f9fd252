// The recordings list as a user meets it: the screen at the root of a navigation stack in a
// window of a private desktop, over the recordings model of an account at the stand-in, the
// fake microphone and virtual time. Clicks go through the X server, rows are found by what a
// screen reader reads of them over the accessibility bus. Screenshots go to
// "recordings-shots" in the test's working folder, to look at, never compared.

#include "tests/app/recordings/RecordingsModelFixture.hpp"
#include "tests/support/desktop/Screenshot.hpp"

#include "meetings/RecordingStore.hpp"
#include "recordings/RecordingDetailView.hpp"
#include "recordings/RecordingRowText.hpp"
#include "recordings/RecordingRowsItemModel.hpp"
#include "recordings/RecordingsView.hpp"
#include "service/DovraAPI.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/ReaderDesktop.hpp"
#include "ui/FilePanel.hpp"
#include "ui/NavigationStack.hpp"
#include "ui/TextStyle.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyleHints>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

// After Qt: the accessibility headers bring X11's macros.
#include "tests/support/desktop/DesktopDriving.hpp"

#include <unistd.h>
#include <future>

namespace dovra::test {
namespace {

// Puts the recordings screen in a real window, drives it with pointer clicks and keys, and
// compares what it shows and what a screen reader gets with the model and store behind it. Two
// loops share the test's thread, the model's manual queue and Qt's events. settle and pumpUntil
// turn both, so that a click can travel from the X server through a widget to the model and back.
// Tests that need rows write them straight into the store and let the screen read them before
// acting. The window is built after the model and goes before it.
class RecordingsScreenDesktopTest : public RecordingsModelFixture {
protected:
    void SetUp() override {
        // The accessibility bus is on before the first window, as with a screen reader.
        ASSERT_TRUE(switchAccessibilityOn());
        // The base may skip the test. The window members then stay null, and the tear-down has to
        // cope with that.
        RecordingsModelFixture::SetUp();
        if (IsSkipped()) return;
        reader_.startApplication("test_app_reclist");
        // With an interval of zero, two clicks in quick succession stay two single clicks and are
        // not merged into a double click.
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(0);

        host_ = std::make_unique<QWidget>();
        host_->setWindowTitle(QStringLiteral("recordings host"));
        // The layout and the stack are children of the host, so Qt deletes them together with it
        // and nothing here frees them separately.
        auto* layout = new QVBoxLayout(host_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        stack_ = new NavigationStack(host_.get());
        layout->addWidget(stack_);
        // The stack calls this factory for its root page, and it is where screen_ gets its value.
        // The screen shares the fixture's model, so a test can start work on the model and watch
        // it in the window.
        stack_->setRoot("recordings", [this](QWidget* parent) {
            screen_ =
                new RecordingsView(model, ScreenContext{queue, clock, pool, {}}, temp, parent);
            return screen_;
        });
        host_->resize(720, 560);
        host_->show();
        // Clicks are delivered by the X server, so the window must really be on the display before
        // a test begins.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
        // F5 and the Delete key go to the list of the window in front.
        host_->activateWindow();
        (void)QTest::qWaitForWindowActive(host_.get());
        settle();
    }

    void TearDown() override {
        FilePanel::setAnswerer({});
        // Lets go of replies that a script still holds back, so that work waiting for one can end.
        // The base's tear-down waits for the model.
        if (standinStarted) standin().release();
        // Destroying the host takes the stack and the screen with it while the model they use is
        // still alive. The raw screen pointer would dangle afterwards, so it is cleared at once.
        host_.reset();
        screen_ = nullptr;
        // Set-up may have ended before the application was started, and then there are no events
        // to process.
        if (reader_.app) settle();
        RecordingsModelFixture::TearDown();
        // The application outlives the base's tear-down, which still releases the model. The
        // pointer goes before the application.
        reader_.pointer.reset();
        reader_.app.reset();
    }

    // The model's flows and the window's events, without moving time.
    void settle() {
        queue->runUntilIdle();
        QCoreApplication::processEvents();
        // processEvents leaves deferred deletions alone when no event loop is running, so they are
        // sent by hand. Otherwise widgets released with deleteLater would linger.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Qt's events may have posted new work to the queue, hence a second turn.
        queue->runUntilIdle();
    }
    // Both loops until `condition` holds; with `moveTime`, time moves on whenever everything
    // waits on the clock.
    bool pumpUntil(const std::function<bool()>& condition, bool moveTime = false,
                   std::chrono::seconds limit = std::chrono::seconds(60)) {
        // The limit counts real time, not the test's virtual time, so a condition that never comes
        // true fails the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Each loop gets only a short slice, 5 ms for the queue and up to 10 ms for Qt, so
            // that neither keeps the other from making progress.
            queue->runUntil(condition, std::chrono::milliseconds(5));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Time moves only while something waits on the clock, and the zero timeout makes this
            // a glance, not a wait. Each round adds 50 ms, so a virtual second takes twenty
            // rounds.
            if (moveTime && clock->waitForWaiters(1, std::chrono::milliseconds(0))) {
                clock->advance(std::chrono::milliseconds(50));
            }
        }
        // Lets the widgets catch up with the state that met the condition. The condition is not
        // checked again afterwards.
        settle();
        return true;
    }

    template <typename T = QWidget>
    T* control(const char* name) const {
        // Finds a child by its object name and type. The result is null when there is none, which
        // shown treats as not visible and click reports as a failure.
        return screen_->findChild<T*>(QString::fromLatin1(name));
    }
    bool shown(const char* name) const {
        QWidget* widget = control(name);
        return widget && widget->isVisible();
    }
    // The done condition should be something that only the click brings about, because one that
    // already holds lets the wait end before the click has been handled. A failed assertion leaves
    // this helper only, and the calling test goes on.
    void click(QWidget* widget, const std::function<bool()>& done, bool moveTime = false) {
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisible());
        reader_.pointer->click(widget);
        ASSERT_TRUE(pumpUntil(done, moveTime));
    }
    void clickRow(const std::string& id, const std::function<bool()>& done) {
        // The rectangle is in the coordinates of the list's viewport, so its centre is mapped to
        // the screen for the pointer. It is empty when the row has no place in the list, and a
        // click would then land anywhere.
        const QRect place = screen_->rowRect(id);
        ASSERT_FALSE(place.isEmpty());
        reader_.pointer->click(screen_->list()->viewport()->mapToGlobal(place.center()));
        ASSERT_TRUE(pumpUntil(done));
    }
    // Menus and dialogs opened by the screen are reached this way, because the test holds no
    // pointer to them. Hidden ones are passed over, subclasses match too, and the result is null
    // when none is visible.
    QWidget* visibleTopLevel(const char* className) const {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->inherits(className)) return widget;
        }
        return nullptr;
    }

    // Runs accessibility calls on another thread while this one keeps answering them.
    template <typename Work>
    auto overAccessibility(Work work) -> decltype(work()) {
        // The accessibility call blocks until this process answers, and the answers come from this
        // thread's event loop. Made on this thread, the call would wait for itself.
        auto done = std::async(std::launch::async, std::move(work));
        const bool answered = pumpUntil([&] {
            return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        });
        EXPECT_TRUE(answered) << "no answer over the accessibility bus";
        // Also waits for the worker after a timeout, so the work never outlives the call, and an
        // exception thrown in it surfaces here.
        return done.get();
    }
    bool readable(const std::string& name) {
        // The name may be captured by reference because the helper does not return before the
        // worker has finished. The search is limited to this process by its id.
        return overAccessibility([&] { return static_cast<bool>(showingControl(getpid(), name)); });
    }
    // What a screen reader reads for the row of that recording.
    std::string rowText(const std::string& id) {
        // Takes the text from the item model, not from the bus. Passing it on to readable then
        // shows that a screen reader gets the same. An unlisted recording gives an empty string.
        const int at = screen_->rows()->rowOf(id);
        if (at < 0) return "";
        return screen_->rows()->index(at).data(Qt::AccessibleTextRole).toString().toStdString();
    }

    // The pixels of a row near `colour`.
    int pixelsNear(const std::string& id, const QColor& colour) {
        const QRect place = screen_->rowRect(id);
        const QImage image = screen_->list()->viewport()->grab(place).toImage();
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Each channel may differ by up to 39, which takes in the softened edges of drawn
                // text. For a channel of 200, values from 161 to 239 count.
                if (std::abs(c.red() - colour.red()) < 40 &&
                    std::abs(c.green() - colour.green()) < 40 &&
                    std::abs(c.blue() - colour.blue()) < 40) {
                    ++count;
                }
            }
        }
        return count;
    }

    void shot(const std::string& name) {
        // A moment for the window manager to map and the windows to draw.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        // Runs on the real clock, because drawing and the window manager do not follow virtual
        // time.
        while (std::chrono::steady_clock::now() < until) {
            queue->runUntilIdle();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        settle();
        keepTestScreenshot("recordings-shots", name);
    }

    // Each kind of row the list shows.
    struct Seeded {
        std::string interrupted;  // processing, with a job waiting
        std::string processing;
        std::string minutes;
        std::string noAudio;
        std::string plain;
        std::string cloud;
    };
    // The creation times step back a minute per row, from one minute ago to six, 360 seconds for
    // the cloud recording, so no two rows share a date. Callers must still let the screen read the
    // rows, as showStored does.
    Seeded seed() {
        Seeded s;
        RecordingStore& rs = store();
        const auto made = [&](const char* title, RecordingSource source, RecordingState state,
                              double minutesAgo) {
            // Minutes become seconds before the current virtual time: 3 gives a date 180 seconds
            // back.
            const Date at{clock->date().secondsSince2001 - minutesAgo * 60};
            return rs.create(title, source, at, state).id;
        };
        s.interrupted =
            made("Budget review", RecordingSource::imported, RecordingState::processing, 1);
        rs.appendPart(s.interrupted, Bytes(64, 1), 0, 65'000);
        rs.update(s.interrupted, [&](Recording& r) {
            RecordingJob job;
            job.mode = "transcribe";
            job.startedAt = clock->date();
            job.autoBlocked = true;  // no automatic resumption in the middle of the test
            r.job = job;
        });
        // Same state as the row above but without a job. That difference decides between the
        // interrupted label and a plain processing row.
        s.processing =
            made("Design sync", RecordingSource::recording, RecordingState::processing, 2);
        rs.appendPart(s.processing, Bytes(64, 2), 0, 30'000);
        // The tags in the title are there to be shown as typed. A place that took the title for
        // rich text would swallow them.
        s.minutes =
            made("Weekly <b>planning</b>", RecordingSource::recording, RecordingState::ready, 3);
        // 3'725'000 ms are 1 hour, 2 minutes and 5 seconds, so this duration reaches into hours
        // while the other rows stay below two minutes.
        rs.appendPart(s.minutes, Bytes(64, 3), 0, 3'725'000);
        rs.update(s.minutes, [&](Recording& r) {
            r.transcript = "Alice opened the meeting.\nBob talked about the budget.";
            MinutesDocument minutes;
            minutes.text = "We agreed to ship the release on Friday after the review.";
            minutes.format = "concise";
            minutes.createdAt = clock->date();
            r.minutes = minutes;
        });
        // No part is appended, which is what earns this row the mark for missing audio.
        s.noAudio = made("Old lecture", RecordingSource::imported, RecordingState::ready, 4);
        rs.update(s.noAudio, [](Recording& r) {
            r.transcript = "Entropy always increases in a closed system, as the lecture showed.";
        });
        // Failed, yet it has audio and no job, so its row carries no mark.
        s.plain =
            made("Call with the printers", RecordingSource::imported, RecordingState::failed, 5);
        rs.appendPart(s.plain, Bytes(64, 4), 0, 12'000);
        s.cloud = "0a1b2c3d-0000-4000-8000-0000000000c1";
        rs.addCloudRecording(s.cloud, "From the laptop", Date{clock->date().secondsSince2001 - 360},
                             "notes from the laptop", {{0, 1000}, {1, 1000}, {2, 1000}});
        return s;
    }
    void showStored() {
        // The seeding went past the model, so the screen has to read again. Comparing whole rows,
        // not their number, also waits for changed details.
        screen_->refresh();
        ASSERT_TRUE(pumpUntil([&] { return screen_->rows()->rows() == stored(); }));
    }

    ReaderDesktop reader_;
    std::unique_ptr<QWidget> host_;
    // Owned by the host through Qt's parent chain, like the screen below, so both pointers are
    // good only while host_ lives.
    NavigationStack* stack_ = nullptr;
    RecordingsView* screen_ = nullptr;
};

TEST_F(RecordingsScreenDesktopTest, AnEmptyListSaysSoAndEachRowShowsItsMarkAndDetailLine) {
    EXPECT_TRUE(shown("rec.empty"));
    EXPECT_TRUE(shown("rec.empty_hint"));
    EXPECT_FALSE(screen_->list()->isVisible());
    EXPECT_TRUE(shown("rec.record"));
    EXPECT_TRUE(shown("rec.limit_note"));
    EXPECT_FALSE(shown("rec.progress"));
    EXPECT_FALSE(shown("rec.message"));
    EXPECT_EQ(stack_->title(), QString::fromStdString(appText("rec.title")));
    EXPECT_TRUE(readable(appText("rec.empty")));
    EXPECT_TRUE(readable(appText("rec.import")));
    shot("empty");

    const Seeded s = seed();
    // Pull to refresh's place.
    screen_->list()->setFocus();
    // The key makes the screen read the store again, which is how the rows seeded behind its back
    // appear.
    QTest::keyClick(screen_->list(), Qt::Key_F5);
    ASSERT_TRUE(pumpUntil([&] { return screen_->rows()->rows() == stored(); }));
    EXPECT_FALSE(shown("rec.empty"));
    EXPECT_TRUE(screen_->list()->isVisible());

    const std::string meeting = "  \u00b7  " + appText("usage.row.meeting");
    const struct {
        std::string id;
        std::string mark;
        bool meeting;
    } rows[] = {
        {s.interrupted, appText("rec.state.interrupted"), true},
        {s.processing, "", true},
        {s.minutes, appText("rec.has_minutes"), true},
        {s.noAudio, appText("rec.no_audio"), true},
        {s.plain, "", true},
        {s.cloud, "", false},  // its audio in the cloud counts as audio
    };
    for (const auto& row : rows) {
        // The expected title and duration come from the stored recording, so the table above needs
        // to name only the mark and whether the meeting label follows.
        const RecordingSummary summary = RecordingSummary(store().load(row.id).value());
        const std::string text = rowText(row.id);
        SCOPED_TRACE(text);
        const std::string firstLine = text.substr(0, text.find('\n'));
        // The mark follows the title after a comma, as in the title, then ", " and the minutes
        // mark. A row without a mark must not end in a stray comma.
        EXPECT_EQ(firstLine, row.mark.empty() ? summary.title : summary.title + ", " + row.mark);
        const std::string duration = RecordingFormat::duration(summary.durationMs);
        EXPECT_NE(text.find(" \u00b7 " + duration + (row.meeting ? meeting : "")),
                  std::string::npos);
        // The search for the duration alone also matches a row that goes on with the meeting
        // label, so the label's absence needs a check of its own.
        if (!row.meeting) EXPECT_EQ(text.find(meeting), std::string::npos);
        // One element per row, read by a screen reader as it stands.
        EXPECT_TRUE(readable(text)) << "no row read as " << text;
    }
    // The interrupted label is orange also while its recording is processing.
    EXPECT_GT(pixelsNear(s.interrupted, textstyle::warningColor()), 20);
    // The zero on an unmarked row shows that ordinary drawing has no pixels near this colour,
    // which gives the count on the interrupted row its meaning.
    EXPECT_EQ(pixelsNear(s.plain, textstyle::warningColor()), 0);
    // The processing row's spinner turns while it shows, and stops when the list goes.
    EXPECT_TRUE(screen_->isSpinning());
    shot("rows");
    host_->hide();
    settle();
    EXPECT_FALSE(screen_->isSpinning());
}

TEST_F(RecordingsScreenDesktopTest, ATakeShowsItsTimeThenItsStepThenItsRow) {
    const QPushButton* record = control<QPushButton>("rec.record");
    click(control("rec.record"), [&] { return model->isRecording().value(); });
    EXPECT_FALSE(record->isVisible());
    EXPECT_TRUE(shown("rec.discard"));
    EXPECT_TRUE(shown("rec.stop"));
    EXPECT_FALSE(control("rec.import")->isEnabled());
    play(Take().silence(0.3).speech());
    while (model->recordingSeconds().value() < 5.0) play(Take().silence(0.25));
    settle();
    auto* elapsed = control<QLabel>("rec.elapsed");
    ASSERT_NE(elapsed, nullptr);
    // The take is played on in quarter seconds until it reaches five, so it ends just past that
    // mark and the label shows whole seconds.
    EXPECT_EQ(elapsed->text().toStdString(), "0:00:05");
    // Loose bounds instead of an exact value: the colour has to read as red without being pinned
    // to one shade.
    const QColor red = elapsed->palette().color(QPalette::WindowText);
    EXPECT_GT(red.red(), 180);
    EXPECT_LT(red.green(), 80);
    EXPECT_TRUE(readable(appText("rec.discard")));
    shot("recording");

    click(control("rec.stop"), [&] { return !model->isRecording().value(); });
    EXPECT_TRUE(shown("rec.record"));
    EXPECT_FALSE(shown("rec.discard"));
    // Playing the take no longer moves the virtual clock, so from here the wait has to move it, or
    // work that waits on the clock would stand still.
    ASSERT_TRUE(pumpUntil([&] { return shown("rec.progress"); }, true));
    EXPECT_FALSE(control("rec.record")->isEnabled());
    EXPECT_FALSE(control("rec.import")->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !model->hasWork(); }, true, std::chrono::seconds(120)));
    EXPECT_FALSE(shown("rec.progress"));
    EXPECT_TRUE(control("rec.record")->isEnabled());
    EXPECT_TRUE(control("rec.import")->isEnabled());
    // only throws unless the store holds exactly one recording, so this also checks that the take
    // was saved once.
    const Recording made = only();
    ASSERT_TRUE(pumpUntil([&] { return screen_->rows()->rowOf(made.id) == 0; }));
    EXPECT_TRUE(readable(rowText(made.id)));
}

TEST_F(RecordingsScreenDesktopTest, BusyWorkDisablesRecordAndImportAndItsStopEndsIt) {
    const std::string id = "0a1b2c3d-0000-4000-8000-0000000000b1";
    store().addCloudRecording(id, "From the laptop", clock->date(), "notes", {{0, 1000}});
    // The held reply keeps the download under way for as long as the busy screen is examined.
    // Served at once, it could end before the first check.
    standin().script(nlohmann::json::array(
        {{{"path", "/v1/sync/audio/get"}, {"hold", true}, {"then", "serve"}}}));
    showStored();
    ASSERT_TRUE(model->run(false, model->downloadAudio(id)));
    ASSERT_TRUE(pumpUntil([&] { return shown("rec.progress"); }));
    EXPECT_EQ(control<QLabel>("rec.step")->text().toStdString(), appText("rec.step.downloading"));
    EXPECT_FALSE(control("rec.record")->isEnabled());
    EXPECT_FALSE(control("rec.import")->isEnabled());
    EXPECT_TRUE(readable(appText("rec.stop_work")));
    shot("busy");

    click(control("rec.stop_work"), [&] { return !model->hasWork(); });
    EXPECT_FALSE(shown("rec.progress"));
    EXPECT_TRUE(control("rec.record")->isEnabled());
    EXPECT_TRUE(control("rec.import")->isEnabled());
    EXPECT_FALSE(shown("rec.message")) << "a stop says nothing";
    // The stopped download leaves the part marked as remote, so it is still known to be in the
    // cloud only.
    EXPECT_TRUE(store().load(id)->parts[0].remote);
}

TEST_F(RecordingsScreenDesktopTest, DeletingAsksFirstAndCancelKeepsTheRecording) {
    const Seeded s = seed();
    showStored();
    const QString title = QString::fromStdString(store().load(s.minutes)->title);

    // The row's menu offers the deletion; the Delete key asks the same.
    const QRect place = screen_->rowRect(s.minutes);
    // Emits the list's signal directly instead of sending a right click. The position is in
    // viewport coordinates, as rowRect gives it.
    Q_EMIT screen_->list()->customContextMenuRequested(place.center());
    ASSERT_TRUE(pumpUntil([&] { return visibleTopLevel("QMenu") != nullptr; }));
    auto* menu = static_cast<QMenu*>(visibleTopLevel("QMenu"));
    // Shown for Qt before the X server has mapped it: a click sent sooner falls beneath.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    ASSERT_EQ(menu->actions().size(), 1);
    QAction* remove = menu->actions().front();
    EXPECT_EQ(remove->text().toStdString(), l10n::text("action.delete", l10n::kAppDefaultTable));
    reader_.pointer->click(menu->mapToGlobal(menu->actionGeometry(remove).center()));
    ASSERT_TRUE(pumpUntil([&] { return visibleTopLevel("QMessageBox") != nullptr; }));
    auto* box = static_cast<QMessageBox*>(visibleTopLevel("QMessageBox"));
    EXPECT_EQ(box->windowTitle().toStdString(), appText("rec.delete_title"));
    EXPECT_EQ(box->text().toStdString(), appText("rec.delete_title"));
    EXPECT_EQ(box->informativeText(), title);
    // This is the name Qt itself gives the label. The seeded title contains tags, and a label left
    // to detect its format would render them, so the plain format is checked as well as the text.
    auto* shownTitle = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(shownTitle, nullptr);
    EXPECT_EQ(shownTitle->textFormat(), Qt::PlainText);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    shot("delete-asks");
    auto* cancel = box->findChild<QPushButton*>(QStringLiteral("action.cancel"));
    click(cancel, [&] { return visibleTopLevel("QMessageBox") == nullptr; });
    // Gives a deletion started by mistake the chance to run before the store is checked.
    settle();
    EXPECT_TRUE(store().load(s.minutes).has_value());
    EXPECT_NE(screen_->rows()->rowOf(s.minutes), -1);
    EXPECT_EQ(stack_->depth(), 1);

    // The Delete key on the current row, then the destructive answer.
    screen_->list()->setFocus();
    // The key acts on the current row, so that row is set explicitly, and to another recording
    // than before, which shows that the question follows the selection.
    screen_->list()->setCurrentIndex(screen_->rows()->index(screen_->rows()->rowOf(s.plain)));
    QTest::keyClick(screen_->list(), Qt::Key_Delete);
    ASSERT_TRUE(pumpUntil([&] { return visibleTopLevel("QMessageBox") != nullptr; }));
    box = static_cast<QMessageBox*>(visibleTopLevel("QMessageBox"));
    EXPECT_EQ(box->informativeText().toStdString(), store().load(s.plain)->title);
    // The second question too is answered only once the X server shows it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    click(box->findChild<QPushButton*>(QStringLiteral("action.delete")),
          [&] { return screen_->rows()->rowOf(s.plain) == -1; });
    EXPECT_FALSE(store().load(s.plain).has_value());
    // Exactly one id: the deletion that was cancelled earlier told the sync side nothing.
    EXPECT_THAT(sync->deleted, ::testing::ElementsAre(s.plain));
}

TEST_F(RecordingsScreenDesktopTest, AJumpOpensAListedRecordingOnceAndAnUnlistedOneNothing) {
    const Seeded s = seed();
    int jumped = 0;
    HistoryJump jump;
    // No seeded row has this id. The callback must still run, so that the jump counts as used up,
    // while the stack stays at the list.
    jump.recordingID = "0a1b2c3d-0000-4000-8000-00000000dead";
    screen_->setJump(jump, [&] { ++jumped; });
    ASSERT_TRUE(pumpUntil([&] { return screen_->rows()->rows() == stored(); }));
    EXPECT_EQ(jumped, 1);
    EXPECT_EQ(stack_->depth(), 1);

    jump.recordingID = s.minutes;
    screen_->setJump(jump, [&] { ++jumped; });
    ASSERT_TRUE(pumpUntil([&] { return stack_->depth() == 2; }));
    EXPECT_EQ(jumped, 2);
    auto* detail = dynamic_cast<RecordingDetailView*>(stack_->top());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->recordingID(), s.minutes);
    // Shown again (the stack's pages) or handed no jump: nothing more opens.
    screen_->setJump(std::nullopt, [&] { ++jumped; });
    // Nothing is supposed to happen, so there is no condition to wait for. The rounds give an
    // unwanted second page time to open.
    for (int i = 0; i < 20; ++i) settle();
    EXPECT_EQ(stack_->depth(), 2);
    EXPECT_EQ(jumped, 2);

    // Back, then a row opens the same screen with a click.
    stack_->pop();
    // The list must be visible again, not merely on top of the stack, before a click can reach its
    // row.
    ASSERT_TRUE(pumpUntil([&] { return stack_->depth() == 1 && screen_->isVisible(); }));
    clickRow(s.noAudio, [&] { return stack_->depth() == 2; });
    detail = dynamic_cast<RecordingDetailView*>(stack_->top());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->recordingID(), s.noAudio);
}

TEST_F(RecordingsScreenDesktopTest, TheDetailFetchesCloudAudioThroughTheListsModel) {
    const std::string id = "0a1b2c3d-0000-4000-8000-0000000000d1";
    store().addCloudRecording(id, "From the laptop", clock->date(), "notes", {{0, 1000}});
    showStored();
    clickRow(id, [&] { return stack_->depth() == 2; });
    // Searches the stack's top page, because control looks only inside the list screen and would
    // not find the detail's button.
    ASSERT_TRUE(pumpUntil([&] {
        QWidget* download = stack_->top()->findChild<QWidget*>(QStringLiteral("rec.download"));
        return download && download->isVisible();
    }));
    // The service no longer holds the part: the list's model says so once the step ends.
    reader_.pointer->click(stack_->top()->findChild<QWidget*>(QStringLiteral("rec.download")));
    // The absence of work alone would already hold before the click is handled. Waiting for the
    // message too makes sure that the download has taken place.
    ASSERT_TRUE(pumpUntil([&] {
        return !model->hasWork() && model->message().value() == appText("rec.audio_partly_gone");
    }));
    EXPECT_TRUE(store().load(id)->parts[0].audioUnavailable);
    // One request for one part: the missing part is not asked for again, and the click does not
    // start two downloads.
    EXPECT_EQ(standin().requests("/v1/sync/audio/get").size(), 1u);
}

TEST_F(RecordingsScreenDesktopTest, AnAudioFileIsImportedThroughTheDialog) {
    ScratchFolder picked;
    const std::filesystem::path file = picked.path() / "Standup notes.wav";
    // Needs the espeak-ng program on the machine. The path is quoted for the shell because the
    // file name contains a space.
    ASSERT_EQ(std::system(("espeak-ng -w '" + file.string() +
                           "' 'Go forward ten meters. Then turn left at the door.'")
                              .c_str()),
              0);
    ASSERT_TRUE(std::filesystem::exists(file));
    click(control("rec.import"), [&] { return visibleTopLevel("QFileDialog") != nullptr; });
    auto* dialog = static_cast<QFileDialog*>(visibleTopLevel("QFileDialog"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    const QString filter = dialog->nameFilters().join(' ');
    for (const char* pattern : {"*.wav", "*.mp3", "*.m4a", "*.ogg", "*.flac"}) {
        EXPECT_TRUE(filter.contains(QString::fromLatin1(pattern))) << pattern;
    }
    // The user goes to the folder, types the file's name and presses Open.
    dialog->setDirectory(QString::fromStdString(picked.path().string()));
    // fileNameEdit is the object name used by Qt's own dialog. A native file dialog would not
    // offer this field as a child widget.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setFocus();
    QTest::keyClicks(name, QString::fromStdString(file.filename().string()));
    // The button is recognised as the visible default one, so the test does not depend on the
    // language of its label.
    QPushButton* open = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->isVisible() && button->isDefault()) open = button;
    }
    ASSERT_NE(open, nullptr);
    shot("import-dialog");
    // The name's completion list would take the click that closes it.
    if (QCompleter* completer = name->completer(); completer && completer->popup()->isVisible()) {
        completer->popup()->hide();
    }
    click(open, [&] { return visibleTopLevel("QFileDialog") == nullptr; });
    // A stored row alone is not enough, since it can still be processing. The wait also asks for a
    // finished state and an idle model, and moves virtual time for work that waits on it.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return stored().size() == 1 && stored().front().state != RecordingState::processing &&
                   !model->hasWork();
        },
        true, std::chrono::seconds(120)));
    const Recording made = only();
    // The title is the file's name without its extension.
    EXPECT_EQ(made.title, "Standup notes");
    EXPECT_EQ(made.source, RecordingSource::imported);
    EXPECT_EQ(model->message().value(), std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return screen_->rows()->rowOf(made.id) == 0; }));

    // A cancelled dialog imports nothing.
    click(control("rec.import"), [&] { return visibleTopLevel("QFileDialog") != nullptr; });
    dialog = static_cast<QFileDialog*>(visibleTopLevel("QFileDialog"));
    dialog->reject();
    ASSERT_TRUE(pumpUntil([&] { return visibleTopLevel("QFileDialog") == nullptr; }));
    // A cancelled dialog leaves no event to wait for, so a few rounds give a mistaken import time
    // to show itself.
    for (int i = 0; i < 10; ++i) settle();
    EXPECT_FALSE(model->hasWork());
    EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace dovra::test
