// Start at login through the user's autostart entry (real files, read back by GIO as the
// session reads them), and the practice prompt that follows the first sign-in.

#include "tests/app/model/AppModelFixture.hpp"

#include "desktop/AutostartEntry.hpp"
#include "foundation/Localization.hpp"

#include <gio/gdesktopappinfo.h>

#include <fstream>

namespace dovra::test {
namespace {

using Status = Desktop::LoginItemStatus;

// Runs the login switch against real autostart files in a scratch folder, and the practice prompt
// against recorded alerts. The switch tests prepare a state on disk, call setLaunchAtLogin and
// compare the model's values with what the desktop reads back. The prompt tests use a second
// fixture that leaves signing in to each test, since some flags must be set before the account
// opens. Test and model share the flag for a prompt already shown: the model sets it when the
// prompt comes, and the tests clear it to ask again.
class AppModelLogin : public AppModelFixture {
public:
    void SetUp() override {
        AppModelFixture::SetUp();
        if (IsSkipped()) return;
        startSignedIn();
    }
    void writeEntry(const std::string& text) {
        std::filesystem::create_directories(desktop->autostartFolder);
        // The temporary stream closes at the end of the statement, so the text is written out
        // before the model reads the entry. An existing entry is overwritten.
        std::ofstream(desktop->autostartFolder / AutostartEntry::kFileName) << text;
    }
    std::filesystem::path entryPath() const {
        return desktop->autostartFolder / AutostartEntry::kFileName;
    }
    static std::string text(const char* key) { return l10n::text(key, l10n::kAppTable); }
};

TEST_F(AppModelLogin, TheSwitchFollowsTheEntryAndReportsOnlyFailures) {
    // writes tells whether the desktop is asked to change the entry at all, which includes
    // attempts that fail; enabledAfter is the state read back, which in the failing case of
    // switching on differs from wanted.
    struct Case {
        const char* name;
        std::function<void(AppModelLogin&)> before;
        bool wanted;
        bool writes;
        std::optional<std::string> note;
        bool enabledAfter;
    };
    // This text and the next are entries that exist but do not count as enabled, each through a
    // different key, so switching on has to write although a file is there.
    const std::string hidden =
        "[Desktop Entry]\nType=Application\nExec=/usr/bin/dovra-voice\nHidden=true\n";
    const std::string switchedOff =
        "[Desktop Entry]\nType=Application\nExec=/usr/bin/dovra-voice\n"
        "X-GNOME-Autostart-enabled=false\n";
    const std::vector<Case> cases = {
        {"on while absent", nullptr, true, true, std::nullopt, true},
        {"on while enabled", [](AppModelLogin& t) { t.desktop->registerLoginItem(); }, true, false,
         std::nullopt, true},
        {"on while hidden by the user", [&](AppModelLogin& t) { t.writeEntry(hidden); }, true, true,
         std::nullopt, true},
        {"on while switched off in the session settings",
         [&](AppModelLogin& t) { t.writeEntry(switchedOff); }, true, true, std::nullopt, true},
        {"off while absent", nullptr, false, false, std::nullopt, false},
        {"off while enabled", [](AppModelLogin& t) { t.desktop->registerLoginItem(); }, false, true,
         std::nullopt, false},
        {"on where no folder can be made",
         [](AppModelLogin& t) {
             // The loop removed the parent, so it is made again. A plain file then takes the
             // folder's name, and no entry can be created below it.
             std::filesystem::create_directories(t.desktop->autostartFolder.parent_path());
             std::ofstream(t.desktop->autostartFolder) << "a file, not a folder";
         },
         true, true, text("mac.login.failed"), false},
        {"off when the entry cannot be removed",
         [](AppModelLogin& t) { std::filesystem::create_directories(t.entryPath() / "not-empty"); },
         false, true, text("mac.login.failed"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the parent clears the entry, its folder or the plain file in the folder's
        // place, so no case depends on the one before.
        std::filesystem::remove_all(desktop->autostartFolder.parent_path());
        if (c.before) c.before(*this);
        // The count is reset after the preparation, because two cases register the entry through
        // the desktop themselves.
        desktop->loginWrites = 0;
        model->setLaunchAtLogin(c.wanted);
        EXPECT_EQ(desktop->loginWrites > 0, c.writes);
        EXPECT_EQ(model->launchAtLoginNote().value(), c.note);
        EXPECT_EQ(model->launchAtLogin().value(), c.enabledAfter);
        // The desktop is asked as well, so a model that merely echoed the requested value would be
        // caught.
        EXPECT_EQ(desktop->loginItemStatus() == Status::enabled, c.enabledAfter);
        model->refreshLaunchAtLogin();
        EXPECT_FALSE(model->launchAtLoginNote().value()) << "a failure note goes at the next look";
        EXPECT_EQ(model->launchAtLogin().value(), c.enabledAfter);
    }
}

TEST_F(AppModelLogin, ThePathOfTheProgramStaysOneArgument) {
    // A real program at an awkward path, so the parser finds it as the session would.
    const std::filesystem::path folder = scratch / "Dovra \"Voice\" $HOME";
    std::filesystem::create_directories(folder);
    // The two names hold spaces, double quotes, a dollar sign, an apostrophe and a backslash,
    // which shell-style parsing would split on or treat as special if the entry did not escape
    // them.
    const std::filesystem::path program = folder / "it's dovra\\voice";
    std::filesystem::copy_file("/bin/true", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const AutostartEntry entry(scratch / "autostart", program);
    entry.enable();
    EXPECT_EQ(entry.status(), AutostartEntry::Status::enabled);
    EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));

    // GIO loads an entry only when the program its command line names exists.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.path().c_str());
    ASSERT_NE(info, nullptr) << entry.contents();
    int argc = 0;
    char** argv = nullptr;
    // By shell rules an unescaped space in the folder name would already break the one path into
    // several arguments.
    ASSERT_TRUE(
        g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr));
    ASSERT_EQ(argc, 1) << entry.contents();
    EXPECT_EQ(std::string(argv[0]), program.string());
    // The argument vector is an allocation of its own and is freed here; the command line string
    // belongs to info and goes with it.
    g_strfreev(argv);
    g_object_unref(info);

    entry.disable();
    EXPECT_EQ(entry.status(), AutostartEntry::Status::notRegistered);
    EXPECT_NO_THROW(entry.disable()) << "removing what is gone is not a failure";
}

class AppModelPractice : public AppModelFixture {
public:
    void SetUp() override {
        AppModelFixture::SetUp();
        if (IsSkipped()) return;
        // Without this flag the prompt is held back, as the last case of the conditions table
        // shows.
        defaults->set(AppModel::kOnboardedKey, true);
    }
    // The prompt is scheduled, not shown at once: the clock must pass its delay, and the queue
    // must then run the task.
    void passPracticeDelay() {
        clock->advance(std::chrono::milliseconds(800));
        queue->runUntilIdle();
    }
    bool shown() const { return defaults->boolValue(AppModel::kPracticeShownKey).value_or(false); }
};

TEST_F(AppModelPractice, ItComesOnceAfterAnAccountOpensAndStartsTheTextEditor) {
    startSignedIn();
    // Signing in has already run the queue dry, so an empty list shows that the prompt is waiting
    // for its delay.
    EXPECT_TRUE(desktop->alerts.empty());
    passPracticeDelay();
    ASSERT_EQ(desktop->alerts.size(), 1u);
    const Desktop::Alert& alert = desktop->alerts[0];
    EXPECT_EQ(alert.title, l10n::text("mac.practice.title", l10n::kAppTable));
    EXPECT_EQ(alert.body, l10n::textFormat("mac.practice.hold", l10n::kAppTable,
                                           {*holdKeyName(model->holdChoice().value())}));
    EXPECT_TRUE(shown());
    desktop->alertAnswer(0);
    EXPECT_EQ(desktop->editorsOpened, 1);

    // The shown flag outlasts the sign-out, so opening the account again and passing the same
    // delay must add no alert.
    runFlow(session->signOut());
    runFlow(session->signIn(email, password));
    ASSERT_TRUE(until([&] { return model->engine().value() != nullptr; }));
    passPracticeDelay();
    EXPECT_EQ(desktop->alerts.size(), 1u) << "never again, even for a new sign-in";
}

TEST_F(AppModelPractice, ItWaitsForEveryCondition) {
    defaults->set(AppModel::kPracticeShownKey, true);  // nothing comes at sign-in
    startSignedIn();
    struct Case {
        const char* name;
        std::function<void(AppModelPractice&)> spoil;
        std::function<void(AppModelPractice&)> mend;
    };
    const std::vector<Case> cases = {
        {"no accessibility",
         [](AppModelPractice& t) {
             t.desktop->trusted = false;
             // Changing the desktop's value is not enough; the model is told to look again and the
             // queue is run.
             t.model->refreshAccessibilityTrust();
             t.queue->runUntilIdle();
         },
         [](AppModelPractice& t) {
             t.desktop->trusted = true;
             t.model->refreshAccessibilityTrust();
             t.queue->runUntilIdle();
         }},
        {"signed out", [](AppModelPractice& t) { t.runFlow(t.session->signOut()); },
         [](AppModelPractice& t) { t.runFlow(t.session->signIn(t.email, t.password)); }},
        {"a dictation runs", [](AppModelPractice& t) { t.beginRecording(); },
         [](AppModelPractice& t) { t.model->cancelDictation(); }},
        {"the screen is locked",
         [](AppModelPractice& t) {
             t.model->suspendForLockOrSleep(AppModel::Suspension::screenLocked);
         },
         [](AppModelPractice& t) {
             t.model->resumeAfterUnlockOrWake(AppModel::Suspension::screenLocked);
         }},
        {"asleep",
         [](AppModelPractice& t) {
             t.model->suspendForLockOrSleep(AppModel::Suspension::systemAsleep);
         },
         [](AppModelPractice& t) {
             t.model->resumeAfterUnlockOrWake(AppModel::Suspension::systemAsleep);
         }},
        {"the onboarding alert not shown yet",
         [](AppModelPractice& t) { t.defaults->set(AppModel::kOnboardedKey, false); },
         [](AppModelPractice& t) { t.defaults->set(AppModel::kOnboardedKey, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil(*this);
        queue->runUntilIdle();
        // The flag is lowered for the direct call alone. While a condition is spoiled or mended it
        // stays true, so a sign-in, an unlock or regained trust cannot bring the prompt by itself
        // and blur the result.
        defaults->set(AppModel::kPracticeShownKey, false);
        desktop->alerts.clear();
        model->showPracticePrompt();
        EXPECT_TRUE(desktop->alerts.empty());
        // A prompt that was held back must not use up its one showing.
        EXPECT_FALSE(shown());
        defaults->set(AppModel::kPracticeShownKey, true);
        c.mend(*this);
        // After the signed-out case the engine is bound again through the queue; going on without
        // it would hold back the next prompt for the wrong reason.
        ASSERT_TRUE(until([&] { return model->engine().value() != nullptr; }));
        queue->runUntilIdle();
    }
    // With every condition met it comes.
    defaults->set(AppModel::kPracticeShownKey, false);
    desktop->alerts.clear();
    model->showPracticePrompt();
    EXPECT_EQ(desktop->alerts.size(), 1u);
}

// The prompt names the key the way the user presses it, once: the hold key while one is
// watched, else the toggle chord.
TEST_F(AppModelPractice, ItsTextNamesTheKeyOfEveryHoldChoice) {
    startSignedIn();
    struct Case {
        HoldKeyChoice hold;
        ToggleShortcutChoice toggle;
        const char* expected;
    };
    // Three cases expect the toggle text: off twice, and fn, which is not a watched hold key here.
    // With fn and controlOption the text must therefore read Ctrl+Alt+Space and name no key to
    // hold.
    const std::vector<Case> cases = {
        {HoldKeyChoice::rightCommand, ToggleShortcutChoice::controlShift,
         "Hold Right Super, speak, then let go"},
        {HoldKeyChoice::rightOption, ToggleShortcutChoice::controlShift,
         "Hold Right Alt, speak, then let go"},
        {HoldKeyChoice::fn, ToggleShortcutChoice::controlOption,
         "Press Ctrl+Alt+Space, speak, then press it again"},
        {HoldKeyChoice::off, ToggleShortcutChoice::commandShift,
         "Press Shift+Super+Space, speak, then press it again"},
        {HoldKeyChoice::off, ToggleShortcutChoice::controlShift,
         "Press Ctrl+Shift+Space, speak, then press it again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        model->setHoldChoice(c.hold);
        model->setToggleChoice(c.toggle);
        // Each showing sets the flag, so it is lowered before the prompt can come again.
        defaults->set(AppModel::kPracticeShownKey, false);
        desktop->alerts.clear();
        model->showPracticePrompt();
        ASSERT_EQ(desktop->alerts.size(), 1u);
        const std::string& body = desktop->alerts[0].body;
        // rfind from position 0 can match at the beginning alone, so this is a starts-with check
        // and the rest of the body is left open.
        EXPECT_EQ(body.rfind(c.expected, 0), 0u) << body;
        EXPECT_EQ(body.find("Hold Hold"), std::string::npos) << body;
    }
}

TEST_F(AppModelPractice, WithoutAPlainTextApplicationItSaysSo) {
    startSignedIn();
    passPracticeDelay();
    ASSERT_EQ(desktop->alerts.size(), 1u);
    // The editor goes missing while the prompt is already up, so it is the answer that finds none.
    desktop->hasTextEditor = false;
    const auto answer = desktop->alertAnswer;  // answering shows the next alert
    answer(0);
    EXPECT_EQ(desktop->editorsOpened, 0);
    ASSERT_EQ(desktop->alerts.size(), 2u) << "the failed start is said, not swallowed";
    EXPECT_EQ(desktop->alerts[1].body, l10n::text("practice.noEditor", l10n::kAppTable));
}

}  // namespace
}  // namespace dovra::test
