// The personalization section and its sheets as a user meets them on a private desktop: the
// account at the stand-in, the fake microphone playing a LibriVox clip, clicks through the X
// server and controls found over the accessibility bus by the names a screen reader reads.
// Screenshots of each state go to "personalization-shots", to look at, never compared.

#include "tests/app/account/ReadingModelFixture.hpp"
#include "tests/support/desktop/DesktopLoop.hpp"
#include "tests/support/desktop/Screenshot.hpp"

#include "account/PersonalizationReadingSheet.hpp"
#include "account/PersonalizationView.hpp"
#include "account/SpeakerRegionSheet.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyleHints>
#include <QTest>
#include <QVBoxLayout>

// After Qt: the X11 headers beneath these define names Qt uses.
#include "tests/support/desktop/DesktopDriving.hpp"
#include "tests/support/desktop/ReaderDesktop.hpp"

#include <unistd.h>

#include <future>
#include <thread>

namespace dovra::test {
namespace {

class PersonalizationDesktopTest : public ReadingModelFixture, public DesktopLoop {
protected:
    void runModelQueue() override { queue->runUntilIdle(); }
    void SetUp() override {
        ASSERT_TRUE(switchAccessibilityOn());
        ReadingModelFixture::SetUp();
        if (IsSkipped()) return;
        reader_.startApplication("test_app_main");
        QGuiApplication::styleHints()->setMouseDoubleClickInterval(0);
        account->personalization()->reset();
        scriptFor("en", 60,
                  {"The quick brown fox jumps over the lazy dog.",
                   "She sells sea shells by the sea shore."});

        ReadingModel::Dependencies d;
        d.account = account;
        d.queue = queue;
        d.clock = clock;
        d.pool = pool;
        d.microphone = tenths;
        d.temporary = temp;
        d.lease = &lease;
        d.notifications = &notices;
        window_ = std::make_unique<QWidget>();
        window_->setWindowTitle(QStringLiteral("Personalization"));
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(20, 20, 20, 20);
        section_ = new PersonalizationView(account, std::move(d), window_.get());
        layout->addWidget(section_);
        layout->addStretch(1);
        window_->resize(720, 560);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        settle();
    }

    void TearDown() override {
        window_.reset();
        settle();
        reader_.pointer.reset();
        ReadingModelFixture::TearDown();
        reader_.app.reset();
    }

    // Whether a showing control of this process has the accessible name of `key`'s text.
    bool showsOverAccessibility(const char* key) {
        const std::string name = veltan(key);
        return overAccessibility(
            [name] { return static_cast<bool>(showingControl(getpid(), name)); });
    }

    template <typename T = QWidget>
    T* visible(const char* key, QWidget* in) {
        for (T* found : in->findChildren<T*>(QString::fromLatin1(key))) {
            if (found->isVisible()) return found;
        }
        return nullptr;
    }
    void click(QWidget* control, const std::function<bool()>& done) {
        ASSERT_NE(control, nullptr);
        ASSERT_TRUE(control->isVisible());
        reader_.pointer->click(control);
        ASSERT_TRUE(settleUntil(done));
    }

    void shot(const std::string& name) {
        settle();
        keepTestScreenshot("personalization-shots", name);
    }

    ReaderDesktop reader_;
    std::unique_ptr<QWidget> window_;
    PersonalizationView* section_ = nullptr;
};

TEST_F(PersonalizationDesktopTest, ConsentAReadingAndTheRegion) {
    shot("no-consent");
    ASSERT_TRUE(showsOverAccessibility("personal.turn_on"));

    // Consent through the dialog.
    click(visible("personal.turn_on", section_),
          [&] { return section_->grantDialog() != nullptr; });
    QMessageBox* dialog = section_->grantDialog();
    ASSERT_TRUE(settleUntil([&] { return dialog->isVisible(); }));
    shot("consent-dialog");
    click(dialog->findChild<QPushButton*>("personal.turn_on"),
          [&] { return section_->consented(); });
    shot("consented");
    ASSERT_TRUE(showsOverAccessibility("personal.start"));

    // The reading sheet: the script, a take, the upload held, then done.
    click(visible("personal.start", section_), [&] { return section_->readingSheet() != nullptr; });
    PersonalizationReadingSheet* sheet = section_->readingSheet();
    ASSERT_TRUE(
        settleUntil([&] { return sheet->isVisible() && !sheet->model()->steps().empty(); }));
    shot("reading-script");
    click(visible("personal.record", sheet), [&] { return sheet->model()->isRecording(); });
    speak(4.0);
    ASSERT_TRUE(showsOverAccessibility("personal.finish"));
    shot("reading-recording");
    standin().script({{"path", kProfilePath}, {"hold", true}, {"then", "serve"}});
    click(visible("personal.finish", sheet), [&] { return sheet->model()->busy(); });
    finishes.push_back(sheet->model()->finishTask());
    ASSERT_TRUE(uploadHeld());
    shot("reading-analysing");
    standin().release(kProfilePath);
    ASSERT_TRUE(drive([&] { return sheet->model()->done(); }));
    settle();
    shot("reading-done");
    click(visible("action.clear", sheet), [&] { return section_->readingSheet() == nullptr; });
    ASSERT_TRUE(settleUntil([&] { return section_->analysis().has_value(); }));
    EXPECT_FALSE(lease.isTaken());
    shot("analysis");

    // The region sheet: a country, saved, shown in the row.
    click(visible("personal.region", section_),
          [&] { return section_->speakerRegionSheet() != nullptr; });
    SpeakerRegionSheet* region = section_->speakerRegionSheet();
    ASSERT_TRUE(settleUntil([&] { return region->isVisible(); }));
    region->setCountry("PT");
    region->setArea("Porto");
    shot("region-sheet");
    click(visible("action.save", region),
          [&] { return section_->speakerRegionSheet() == nullptr; });
    ASSERT_TRUE(account->personalization()->region().has_value());
    EXPECT_EQ(account->personalization()->region()->country, "PT");
    shot("region-saved");
}

}  // namespace
}  // namespace dovra::test
