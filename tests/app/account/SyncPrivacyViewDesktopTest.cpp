// The sync and privacy page as a user meets it on a desktop: a real account at the stand-in,
// controls found over the accessibility bus by the names a screen reader speaks and clicked
// through the X server. Screenshots go to "account-shots" in the test's working folder, to look
// at, never compared.

#include "tests/app/account/SyncPrivacyFixture.hpp"
#include "tests/support/desktop/DesktopLoop.hpp"
#include "tests/support/desktop/Screenshot.hpp"

#include "account/SyncPrivacyView.hpp"
#include "foundation/Localization.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingStore.hpp"
#include "tests/support/desktop/ReaderDesktop.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

// X11 last: its macros clash with Qt's headers.
#include "tests/support/desktop/DesktopDriving.hpp"

namespace dovra::test {
namespace {

std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }

class SyncPrivacyViewDesktopTest : public SyncPrivacyFixture, public DesktopLoop {
protected:
    void runModelQueue() override { queue_->runUntilIdle(); }
    void SetUp() override {
        ASSERT_TRUE(switchAccessibilityOn());
        SyncPrivacyFixture::SetUp();
        reader_.startApplication("test_app_account_syncdesktop");
        atspi_init();
    }

    void TearDown() override {
        window_.reset();
        settle();
        reader_.pointer.reset();
        reader_.app.reset();
        SyncPrivacyFixture::TearDown();
    }

    // The page in a window of its own, as the settings stack would show it.
    void open() {
        window_ = std::make_unique<QWidget>();
        window_->setWindowTitle(QStringLiteral("Settings"));
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view_ = new SyncPrivacyView(account_, queue_, pool_, window_.get());
        layout->addWidget(view_);
        window_->resize(560, 720);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        // Shown, the page reads the sync state in the pool; its switches wait for that read.
        ASSERT_TRUE(settleUntil([&] { return view_->screen()->loaded(); }));
        settle();
    }

    // The screen centre of the showing control named `name`, inside the showing object named
    // `within` when one is given; none when the bus does not show it within a few seconds.
    std::optional<QPoint> locate(const std::string& name, const std::string& within = {}) {
        return overAccessibility([name, within]() -> std::optional<QPoint> {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                Accessible scope =
                    within.empty() ? applicationOf(getpid()) : showingControl(getpid(), within);
                Accessible found = scope ? showingDescendant(scope.get(), name) : nullptr;
                AtspiComponent* component =
                    found ? atspi_accessible_get_component_iface(found.get()) : nullptr;
                if (component != nullptr) {
                    GError* error = nullptr;
                    AtspiRect* box =
                        atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
                    g_clear_error(&error);
                    g_object_unref(component);
                    if (box != nullptr && box->width > 0) {
                        const QPoint centre(box->x + box->width / 2, box->y + box->height / 2);
                        g_free(box);
                        return centre;
                    }
                    g_free(box);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return std::nullopt;
        });
    }

    // Whether a showing control of that name is on the bus now.
    bool showing(const std::string& name) {
        return overAccessibility([name] { return showingControl(getpid(), name) != nullptr; });
    }

    // The user clicks the control a screen reader calls `name`.
    void click(const std::string& name, const std::function<bool()>& done,
               const std::string& within = {}) {
        const std::optional<QPoint> centre = locate(name, within);
        ASSERT_TRUE(centre.has_value()) << "nothing named '" << name << "' is showing";
        reader_.pointer->click(*centre);
        ASSERT_TRUE(settleUntil(done)) << "clicking '" << name << "' did not act";
    }

    template <typename T = QWidget>
    T* control(const char* name) const {
        return view_->findChild<T*>(QString::fromLatin1(name));
    }
    QMessageBox* dialog(const char* titleKey) const {
        QMessageBox* box = view_->findChild<QMessageBox*>(QString::fromLatin1(titleKey));
        return box && box->isVisible() ? box : nullptr;
    }

    void shot(const std::string& name) {
        settle();
        keepTestScreenshot("account-shots", name);
    }

    ReaderDesktop reader_;
    std::unique_ptr<QWidget> window_;
    SyncPrivacyView* view_ = nullptr;
};

TEST_F(SyncPrivacyViewDesktopTest, SettingsOnWhileBusyThenErase) {
    open();
    SyncPrivacyModel& screen = *view_->screen();
    // A new account: the device off, the details closed.
    EXPECT_FALSE(control<QCheckBox>("sync.device")->isChecked());
    EXPECT_TRUE(showing(veltan("sync.device")));
    EXPECT_FALSE(showing(veltan("sync.settings"))) << "the details start collapsed";
    shot("new-account");

    click(veltan("sync.details"), [&] { return control("sync.settings")->isVisible(); });
    EXPECT_FALSE(control("sync.audio")->isEnabled()) << "audio needs text";
    EXPECT_TRUE(control("sync.audio_needs_text")->isVisible());
    EXPECT_FALSE(control("sync.pending")->isVisible());
    auto* eraseButton = control<QPushButton>("sync.erase");
    EXPECT_FALSE(eraseButton->isVisible());
    shot("details");

    // The consent's answer waits: every sync control is disabled, retention is not.
    standin().script({{"path", kConsent}, {"hold", true}, {"then", "serve"}});
    click(veltan("sync.settings"), [&] { return screen.busy(); });
    standin().waitForHeld(kConsent, 1);
    settle();
    for (const char* name : {"sync.device", "sync.settings", "sync.text", "sync.audio"}) {
        EXPECT_FALSE(control(name)->isEnabled()) << name;
    }
    EXPECT_FALSE(control<QCheckBox>("sync.settings")->isChecked()) << "no value before the read";
    EXPECT_TRUE(control("retention.title")->isEnabled());
    EXPECT_TRUE(control("retention.text_title")->isEnabled());
    EXPECT_TRUE(control("recovery.auto")->isEnabled());
    const bool sensitive = overAccessibility([name = veltan("sync.settings")] {
        Accessible settings = showingControl(getpid(), name);
        return settings && hasState(settings.get(), ATSPI_STATE_SENSITIVE);
    });
    EXPECT_FALSE(sensitive) << "the bus shows the switch disabled too";
    shot("busy");

    standin().release(kConsent);
    ASSERT_TRUE(settleUntil([&] { return !screen.busy(); }));
    EXPECT_TRUE(control<QCheckBox>("sync.settings")->isChecked());
    EXPECT_TRUE(control<QCheckBox>("sync.device")->isChecked());
    EXPECT_TRUE(control("sync.pending")->isVisible());
    EXPECT_TRUE(eraseButton->isVisible());
    EXPECT_TRUE(eraseButton->isEnabled());
    shot("settings-on");

    // Erase, through its confirmation.
    click(veltan("sync.erase"), [&] { return dialog("sync.erase_title") != nullptr; });
    QMessageBox* box = dialog("sync.erase_title");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->windowTitle().toStdString(), veltan("sync.erase_title"));
    EXPECT_NE(box->text().toStdString().find("<b>"), std::string::npos) << "a bold first line";
    auto* confirm = box->findChild<QPushButton*>(QStringLiteral("sync.erase"));
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(box->buttonRole(confirm), QMessageBox::DestructiveRole);
    shot("erase-dialog");
    click(
        veltan("sync.erase"), [&] { return !screen.busy() && screen.scopes().empty(); },
        veltan("sync.erase_title"));
    ASSERT_TRUE(settleUntil([&] { return dialog("sync.erase_title") == nullptr; }));
    EXPECT_FALSE(control("sync.pending")->isVisible());
    EXPECT_FALSE(eraseButton->isVisible());
    EXPECT_FALSE(control<QCheckBox>("sync.device")->isChecked());
    const std::vector<nlohmann::json> bodies = consents();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.back(), (nlohmann::json{{"enabled", false}, {"deleteRemote", true}}));
    shot("erased");
}

TEST_F(SyncPrivacyViewDesktopTest, TextDialogsAndTheErrorLine) {
    startWith({"dictionary", "pref"});
    const Date now = clock_->date();
    const Recording old = account_->recordings()->create("Old meeting", RecordingSource::recording,
                                                         Date{now.secondsSince2001 - 40 * 86'400.0},
                                                         RecordingState::ready);
    account_->syncStore()->setLastError("sync_revoked_elsewhere");
    open();
    SyncPrivacyModel& screen = *view_->screen();
    EXPECT_TRUE(control("sync.error")->isVisible());
    EXPECT_EQ(control<QLabel>("sync.error")->text().toStdString(),
              veltan("sync.error.sync_revoked_elsewhere"));
    click(veltan("sync.details"), [&] { return control("sync.text")->isVisible(); });

    // Text on asks first; cancelling sends nothing and the switch stays off.
    const std::size_t before = standin().requests().size();
    click(veltan("sync.text"), [&] { return dialog("sync.existing_title") != nullptr; });
    shot("existing-dialog");
    click(
        veltan("sync.cancel"), [&] { return dialog("sync.existing_title") == nullptr; },
        veltan("sync.existing_title"));
    EXPECT_FALSE(screen.askExisting());
    EXPECT_FALSE(control<QCheckBox>("sync.text")->isChecked());
    EXPECT_EQ(standin().requests().size(), before);

    // A text retention pick asks first; applying stores it and removes the old recording.
    auto* picker = control<QComboBox>("retention.text_title");
    reader_.pointer->click(picker);
    ASSERT_TRUE(settleUntil([&] { return picker->view()->isVisible(); }));
    // Shown for Qt before the X server has mapped it: a click sent sooner falls beneath.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(picker->view()->window()));
    const int index = picker->findData(30);
    const QRect item = picker->view()->visualRect(picker->model()->index(index, 0));
    reader_.pointer->click(picker->view()->viewport()->mapToGlobal(item.center()));
    ASSERT_TRUE(settleUntil([&] { return dialog("retention.text_confirm_title") != nullptr; }));
    EXPECT_EQ(picker->currentData().toInt(), 0) << "the picker keeps the stored value";
    QMessageBox* box = dialog("retention.text_confirm_title");
    EXPECT_EQ(box->buttonRole(box->findChild<QPushButton*>(QStringLiteral("retention.text_apply"))),
              QMessageBox::DestructiveRole);
    shot("text-retention-dialog");
    click(
        veltan("retention.text_apply"),
        [&] { return dialog("retention.text_confirm_title") == nullptr; },
        veltan("retention.text_confirm_title"));
    EXPECT_EQ(screen.textRetention(), 30);
    EXPECT_EQ(picker->currentData().toInt(), 30);
    // The retention's deletions are written in the pool, the recording's removal before its
    // tombstone: both are waited for.
    EXPECT_TRUE(settleUntil([&] { return !account_->recordings()->load(old.id).has_value(); }));
    EXPECT_TRUE(settleUntil([&] { return account_->syncStore()->hasTextTombstone(old.id); }));
    shot("text-retention-applied");

    // The device off: the paused note replaces the details and the error line.
    click(veltan("sync.device"), [&] { return !screen.busy() && screen.paused(); });
    EXPECT_TRUE(control("sync.device_paused")->isVisible());
    EXPECT_FALSE(control("sync.details")->isVisible());
    EXPECT_FALSE(control("sync.error")->isVisible());
    EXPECT_FALSE(control<QCheckBox>("sync.device")->isChecked());
    shot("paused");
}

}  // namespace
}  // namespace dovra::test
