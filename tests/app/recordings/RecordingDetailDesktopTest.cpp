// A recording's detail screen as a user meets it: pushed in a navigation stack of a window on a
// private desktop, over the recordings model of an account at the stand-in, its player sounding
// into an output that keeps what it is given. Clicks go through the X server; controls are also
// found by their names over the accessibility bus, as a screen reader finds them. Screenshots go
// to "recording-detail-shots" in the test's working folder, to look at, never compared.

#include "tests/app/recordings/RecordingDetailFixture.hpp"
#include "tests/support/desktop/DesktopLoop.hpp"
#include "tests/support/desktop/Screenshot.hpp"

#include "recordings/RecordingDetailView.hpp"
#include "tests/support/desktop/ReaderDesktop.hpp"
#include "ui/FilePanel.hpp"
#include "ui/NavigationStack.hpp"
#include "ui/ScreenSymbol.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyleHints>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

// After Qt: the accessibility headers bring X11 macros along.
#include "tests/support/desktop/DesktopDriving.hpp"

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace dovra::test {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kDayMs = 86'400'000;

class RecordingDetailDesktopTest : public RecordingDetailFixture, public DesktopLoop {
protected:
    void runModelQueue() override { queue->runUntilIdle(); }
    // The windows' loop, not the model fixture's run to the end of its work.
    using DesktopLoop::settle;
    void SetUp() override {
        // The accessibility bus is on before the first window, as a desktop with a screen reader
        // has it.
        ASSERT_TRUE(switchAccessibilityOn());
        RecordingDetailFixture::SetUp();
        if (IsSkipped()) return;
        reader_.startApplication("test_app_recording_detail");
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(0);
        host_ = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        stack_ = new NavigationStack(host_.get());
        layout->addWidget(stack_);
        stack_->setRoot("recordings", [](QWidget* parent) {
            auto* list = new QLabel(QStringLiteral("Recordings"), parent);
            list->setWindowTitle(QStringLiteral("Recordings"));
            return list;
        });
        host_->resize(820, 720);
        host_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
        settle();
    }

    void TearDown() override {
        FilePanel::setAnswerer({});
        host_.reset();
        if (reader_.app) settle();
        RecordingDetailFixture::TearDown();
        reader_.pointer.reset();
        reader_.app.reset();
    }

    // Pushes the detail of `id` as the list does, and waits until it shows what it read.
    RecordingDetailView* open(const std::string& id) {
        ScreenContext context{queue, clock, pool,
                              [log = output] { return std::make_unique<FakeOutput>(log); }};
        auto* screen = new RecordingDetailView(model, id, context, temp);
        stack_->push(screen);
        EXPECT_TRUE(
            settleUntil([&] { return screen->isVisible() && screen->detail().isLoaded(); }));
        return screen;
    }
    RecordingDetailView* shown() const { return dynamic_cast<RecordingDetailView*>(stack_->top()); }

    // The model's work to its end, the windows answering meanwhile.
    bool workDone() {
        return settleUntil([&] { return !model->hasWork(); });
    }

    template <typename T = QWidget>
    T* control(const char* name) const {
        QWidget* screen = shown();
        return screen ? screen->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    bool showing(const char* name) const {
        QWidget* widget = control(name);
        return widget && widget->isVisible();
    }
    void click(QWidget* widget, const std::function<bool()>& done) {
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
        reader_.pointer->click(widget);
        ASSERT_TRUE(settleUntil(done)) << widget->objectName().toStdString();
    }
    // The windows answer while the player's output is held part way, or has been closed.
    bool outputHeld() {
        return settleUntil([&] {
            std::lock_guard guard(output->mutex);
            return output->waiting;
        });
    }
    bool outputClosed() {
        return settleUntil([&] {
            std::lock_guard guard(output->mutex);
            return output->closed;
        });
    }
    // Opens the menu of `button` and answers it.
    QMenu* menuFrom(const char* button) {
        click(control(button), [&] { return shown()->openMenu() != nullptr; });
        QMenu* menu = shown()->openMenu();
        EXPECT_TRUE(menu != nullptr && QTest::qWaitForWindowExposed(menu));
        return menu;
    }
    QStringList entries(QMenu* menu) const {
        QStringList names;
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator()) names << action->objectName();
        }
        return names;
    }
    void choose(QMenu* menu, const QString& entry, const std::function<bool()>& done) {
        for (QAction* action : menu->actions()) {
            if (action->objectName() != entry) continue;
            reader_.pointer->click(menu->mapToGlobal(menu->actionGeometry(action).center()));
            ASSERT_TRUE(settleUntil(done)) << entry.toStdString();
            return;
        }
        FAIL() << "no entry " << entry.toStdString();
    }

    bool readerFinds(const std::string& name) {
        return overAccessibility(
            [name] { return static_cast<bool>(showingControl(getpid(), name)); });
    }

    // Keeps what the screen shows now as "<test>-<name>.png".
    void shot(const std::string& name) {
        settle();
        keepTestScreenshot("recording-detail-shots", name);
    }

    ReaderDesktop reader_;
    std::unique_ptr<QWidget> host_;
    NavigationStack* stack_ = nullptr;
};

TEST_F(RecordingDetailDesktopTest, TheTabsAndTheNoticeAsAScreenReaderFindsThem) {
    // An interrupted transcription with an edited transcript, minutes and a stored failure.
    Recording made = interruptedRecording(60'000, "network");
    store().update(made.id, [](Recording& r) {
        r.title = "Design review <b>not bold</b>";
        r.original = "we looked at the first drafts";
        r.transcript = "We looked at the first drafts.";
        r.minutes =
            MinutesDocument{"- Drafts reviewed\n- Next review in a week", "concise", r.createdAt};
    });
    RecordingDetailView* screen = open(made.id);
    EXPECT_EQ(stack_->title().toStdString(), "Design review <b>not bold</b>");
    EXPECT_TRUE(showing("rec.notice"));
    EXPECT_TRUE(showing("rec.interrupted_notice"));
    EXPECT_FALSE(showing("rec.expired_notice"));
    EXPECT_TRUE(showing("rec.resume"));
    EXPECT_FALSE(showing("rec.process_again"));
    EXPECT_EQ(control<QLabel>("rec.notice.error")->text().toStdString(), appText("err.network"));
    EXPECT_TRUE(showing("rec.editor"));
    EXPECT_TRUE(showing("rec.revert"));
    EXPECT_FALSE(control<QPushButton>("text.save")->isEnabled());
    EXPECT_FALSE(showing("rec.retranscribe")) << "a job waits";
    EXPECT_GE(control("rec.editor")->height(), 220);
    EXPECT_TRUE(readerFinds(appText("rec.play")));
    EXPECT_TRUE(readerFinds(appText("rec.resume")));
    EXPECT_TRUE(readerFinds(appText("rec.export")));
    shot("transcript-notice");

    click(control("rec.tab.minutes"),
          [&] { return screen->detail().tab() == RecordingDetailModel::Tab::minutes; });
    EXPECT_TRUE(showing("rec.minutes"));
    EXPECT_TRUE(showing("rec.remake_minutes"));
    EXPECT_FALSE(showing("rec.editor"));
    EXPECT_TRUE(readerFinds(appText("rec.remake_minutes")));
    shot("minutes");

    click(control("rec.tab.original"),
          [&] { return screen->detail().tab() == RecordingDetailModel::Tab::original; });
    EXPECT_EQ(control<QLabel>("rec.original")->text().toStdString(),
              "we looked at the first drafts");
    shot("original");

    // A day later the requests can no longer be resumed: processing starts again.
    stack_->pop();
    settle();
    const Recording old = interruptedRecording(kDayMs + 60'000);
    open(old.id);
    EXPECT_TRUE(showing("rec.expired_notice"));
    EXPECT_TRUE(showing("rec.process_again"));
    EXPECT_FALSE(showing("rec.resume"));
    EXPECT_FALSE(showing("rec.notice.error"));
    EXPECT_TRUE(showing("rec.no_transcript"));
    shot("expired-notice");

    // Expired audio: no player, no retranscribe or delete-audio row.
    stack_->pop();
    settle();
    const Recording expired = playableRecording();
    store().update(expired.id, [](Recording& r) { r.audioExpired = true; });
    open(expired.id);
    EXPECT_TRUE(showing("rec.audio_expired"));
    EXPECT_FALSE(showing("rec.player"));
    EXPECT_FALSE(showing("rec.retranscribe"));
    EXPECT_FALSE(showing("rec.delete_audio"));
    shot("expired-audio");

    stack_->pop();
    settle();
    open("0123abcd");
    EXPECT_TRUE(showing("rec.unreadable"));
    shot("unreadable");
}

TEST_F(RecordingDetailDesktopTest, PlayPauseAndTheSpeedMenuThroughTheSoundOutput) {
    std::size_t playable = 0;
    const Recording made = playableRecording(&playable);
    output->change([&] { output->allowance = playable / 3; });
    RecordingDetailView* screen = open(made.id);
    RecordingPlayer& player = screen->detail().player();
    EXPECT_EQ(control<QToolButton>("rec.speed")->text().toStdString(), "1x");

    click(control("rec.play"), [&] { return player.isPlaying().value() && showing("rec.pause"); });
    ASSERT_TRUE(outputHeld()) << "sound reached the output";
    EXPECT_EQ(control("rec.pause")->accessibleName().toStdString(), appText("rec.pause"));
    shot("playing");
    click(control("rec.pause"), [&] { return !player.isPlaying().value() && showing("rec.play"); });
    const std::size_t heard = output->count();

    // 2x chosen while paused: the label follows, nothing plays.
    QMenu* speeds = menuFrom("rec.speed");
    ASSERT_NE(speeds, nullptr);
    EXPECT_EQ(entries(speeds), QStringList({"0.75x", "1x", "1.25x", "1.5x", "2x"}));
    shot("speed-menu");
    choose(speeds, "2x", [&] { return player.rate().value() == 2.0F; });
    EXPECT_EQ(control<QToolButton>("rec.speed")->text().toStdString(), "2x");
    output->change([&] { output->allowance = std::numeric_limits<std::size_t>::max(); });
    settle();
    EXPECT_FALSE(player.isPlaying().value());
    EXPECT_EQ(output->count(), heard);

    // On to the end at twice the speed.
    click(control("rec.play"), [&] { return player.isPlaying().value(); });
    ASSERT_TRUE(outputClosed());
    ASSERT_TRUE(settleUntil([&] { return !player.isPlaying().value(); }));
    EXPECT_LT(output->count(), playable);

    // No sound output: "rec.play_failed".
    stack_->pop();
    settle();
    output = std::make_shared<OutputLog>();
    output->failOpen = true;
    open(made.id);
    EXPECT_FALSE(showing("rec.play_failed"));
    click(control("rec.play"), [&] { return showing("rec.play_failed"); });
    shot("play-failed");
}

TEST_F(RecordingDetailDesktopTest, TheExportMenuAndAPdfSavedThroughTheDialog) {
    const Recording made = textRecording("Budget: Q3", "as heard", "The budget holds for Q3.");
    RecordingDetailView* screen = open(made.id);
    QMenu* menu = menuFrom("rec.export");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(menu),
              QStringList({"rec.export.transcript_txt", "rec.export.transcript_md",
                           "rec.export.transcript_pdf", "rec.export.transcript_docx"}));
    menu->close();
    settle();

    store().update(made.id, [](Recording& r) {
        r.minutes = MinutesDocument{"- The budget holds", "concise", r.createdAt};
    });
    // The read is in the pool: the menu is rebuilt once the minutes have arrived.
    screen->detail().reload();
    ASSERT_TRUE(settleUntil([&] {
        const auto& shown = screen->detail().recording();
        return shown && shown->minutes.has_value();
    }));
    menu = menuFrom("rec.export");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(entries(menu).size(), 8);
    EXPECT_TRUE(entries(menu).contains("rec.export.minutes_docx"));
    shot("export-menu");

    // The PDF of the transcript, saved through the dialog itself.
    QFileDialog* dialog = nullptr;
    const auto dialogShown = [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<QFileDialog*>(window); found && found->isVisible()) {
                dialog = found;
            }
        }
        return dialog != nullptr;
    };
    choose(menu, "rec.export.transcript_pdf", dialogShown);
    EXPECT_FALSE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(dialog->defaultSuffix().toStdString(), "pdf");
    EXPECT_THAT(dialog->nameFilters().join(";").toStdString(), HasSubstr("*.pdf"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    shot("save-dialog");
    const std::filesystem::path saved = scratch / "budget";
    // The name typed as a whole path; the dialog adds the suffix.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(saved.string()));
    QAbstractButton* accept = nullptr;
    for (QAbstractButton* button : dialog->findChild<QDialogButtonBox*>()->buttons()) {
        if (dialog->findChild<QDialogButtonBox*>()->buttonRole(button) ==
            QDialogButtonBox::AcceptRole) {
            accept = button;
        }
    }
    const std::filesystem::path written = scratch / "budget.pdf";
    click(accept,
          [&] { return std::filesystem::exists(written) && screen->detail().exporter().isIdle(); });
    EXPECT_THAT(pdfText(written), HasSubstr("The budget holds for Q3."));
    EXPECT_FALSE(showing("rec.export.failed"));

    // The dialog cancelled (through the seam from here on): the failure stays hidden.
    int asked = 0;
    FilePanel::setAnswerer([&asked](FilePanel::Mode, QWidget*, const FilePanel::Request& request,
                                    FilePanel::Done done) {
        ++asked;
        EXPECT_EQ(request.suffix.toStdString(), "txt");
        EXPECT_EQ(request.suggestedName.toStdString(), "Budget Q3");
        done(std::nullopt);
    });
    choose(menuFrom("rec.export"), "rec.export.minutes_txt", [&] { return asked == 1; });
    EXPECT_TRUE(settleUntil([&] { return screen->detail().exporter().isIdle(); }));
    EXPECT_FALSE(showing("rec.export.failed"));
    EXPECT_TRUE(control("rec.export")->isEnabled());

    // Left while the export renders: the list is back at once (queued on the main queue ahead
    // of the rendering's result), and no dialog comes afterwards.
    Subscription leave = screen->detail().exporter().isRendering().subscribe([this](bool busy) {
        if (busy) queue->post([this] { stack_->pop(); });
    });
    choose(menuFrom("rec.export"), "rec.export.transcript_docx",
           [&] { return stack_->depth() == 1; });
    queue->runUntil([] { return false; }, std::chrono::milliseconds(500));
    settle();
    EXPECT_EQ(asked, 1);
}

TEST_F(RecordingDetailDesktopTest, AnEditSurvivesAnotherStepAndDeletedAudioStopsPlaying) {
    standin().setStateDocument("meetings", {{"byPath", {{"minutes", {{"text", "Minutes."}}}}}});
    std::size_t playable = 0;
    const Recording made = playableRecording(&playable);
    const Recording other = textRecording("Other", "Alice opened.", "Alice opened.");
    output->change([&] { output->allowance = playable / 4; });
    RecordingDetailView* screen = open(made.id);

    auto* editor = control<QPlainTextEdit>("rec.editor");
    reader_.pointer->click(editor);
    ASSERT_TRUE(settleUntil([&] { return editor->hasFocus(); }));
    QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(editor, " and then we left");
    settle();
    EXPECT_TRUE(control("text.save")->isEnabled());

    // Another recording's minutes are made meanwhile: two reloads here, the edit stays.
    ASSERT_TRUE(model->run(false, model->makeMinutes(other.id, "concise", false)));
    ASSERT_TRUE(workDone());
    ASSERT_TRUE(store().load(other.id)->minutes.has_value());
    EXPECT_EQ(editor->toPlainText().toStdString(), "we met and then we left");
    EXPECT_TRUE(control("text.save")->isEnabled());
    shot("edit-kept");
    // Disabled while it is stored in the pool, and after: the draft is the store's then.
    click(control("text.save"),
          [&] { return !screen->detail().isSaving() && !control("text.save")->isEnabled(); });
    EXPECT_EQ(store().load(made.id)->transcript, "we met and then we left");

    // Playing, then the audio is deleted: playback ends and its copies go.
    click(control("rec.play"), [&] { return screen->detail().player().isPlaying().value(); });
    ASSERT_TRUE(outputHeld());
    ASSERT_FALSE(playFolders().empty());
    click(control("rec.delete_audio"), [&] { return screen->confirmation() != nullptr; });
    QMessageBox* confirm = screen->confirmation();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(confirm));
    EXPECT_EQ(confirm->informativeText().toStdString(), appText("rec.delete_audio_detail"));
    shot("delete-audio");
    click(confirm->findChild<QPushButton*>("rec.delete_audio.confirm"),
          [&] { return !showing("rec.player"); });
    EXPECT_FALSE(screen->detail().player().isPlaying().value());
    ASSERT_TRUE(outputClosed());
    ASSERT_TRUE(settleUntil([&] { return playFolders().empty(); }));
    EXPECT_TRUE(showing("rec.audio_expired"));
    EXPECT_FALSE(showing("rec.retranscribe"));
    shot("audio-deleted");
}

TEST_F(RecordingDetailDesktopTest, TheEditorsOwnFormOfTheStoredTranscriptIsNoEdit) {
    // The editor gives back line ends and no-break spaces in its own form; showing the stored
    // text must not make it the user's unsaved edit.
    const std::string stored = "first line\r\nsecond\u00A0line";
    const Recording made = textRecording("Spaces", stored, stored);
    RecordingDetailView* screen = open(made.id);
    EXPECT_EQ(control<QPlainTextEdit>("rec.editor")->toPlainText().toStdString(),
              "first line\nsecond line");
    EXPECT_EQ(screen->detail().draft(), stored);
    EXPECT_FALSE(screen->detail().canSave());
    EXPECT_FALSE(control("text.save")->isEnabled());
}

TEST_F(RecordingDetailDesktopTest, ACloudRecordingsDownloadWaitsWhileTheModelWorksElsewhere) {
    // The minutes of another recording are held at the stand-in until released.
    standin().setStateDocument("meetings",
                               {{"byPath", {{"minutes", {{"text", "Minutes."}, {"hold", true}}}}}});
    const std::string cloudID = "0a1b2c3d-0000-4000-8000-00000000c10d";
    store().addCloudRecording(cloudID, "From the phone", clock->date(), "said elsewhere",
                              {{0, 1000}, {1, 1000}});
    const Recording other = textRecording("Weekly", "Alice opened.", "Alice opened.");
    open(cloudID);
    const std::string date = control<QLabel>("rec.date")->text().toStdString();
    EXPECT_FALSE(date.empty());
    EXPECT_THAT(date, ::testing::Not(HasSubstr("\u00b7"))) << "no meeting label";
    EXPECT_TRUE(showing("rec.player"));
    EXPECT_TRUE(showing("rec.download"));
    EXPECT_TRUE(control("rec.download")->isEnabled());
    EXPECT_TRUE(ScreenSymbol::isDrawn("icloud.and.arrow.down")) << "a symbol of its own";
    EXPECT_TRUE(readerFinds(appText("rec.download")));
    shot("cloud");

    // Busy on the other recording: its own screen shows the step, this one waits.
    ASSERT_TRUE(model->run(false, model->makeMinutes(other.id, "concise", false)));
    ASSERT_TRUE(settleUntil([&] { return standin().held() == 1; }));
    EXPECT_FALSE(control("rec.download")->isEnabled());
    EXPECT_FALSE(showing("rec.step"));
    RecordingDetailView* busy = open(other.id);
    EXPECT_TRUE(showing("rec.step"));
    EXPECT_EQ(control<QLabel>("rec.step")->text().toStdString(), appText("rec.step.minutes"));
    click(control("rec.tab.minutes"),
          [&] { return busy->detail().tab() == RecordingDetailModel::Tab::minutes; });
    ASSERT_TRUE(showing("rec.make_minutes"));
    EXPECT_FALSE(control("rec.make_minutes")->isEnabled());
    EXPECT_FALSE(control("rec.retranscribe") && control("rec.retranscribe")->isEnabled());
    shot("busy-here");
    stack_->pop();
    settle();
    EXPECT_FALSE(control("rec.download")->isEnabled());
    shot("busy-elsewhere");

    standin().release();
    ASSERT_TRUE(workDone());
    EXPECT_TRUE(store().load(other.id)->minutes.has_value());
    EXPECT_TRUE(control("rec.download")->isEnabled());
}

}  // namespace
}  // namespace dovra::test
