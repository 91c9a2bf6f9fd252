// Activation from the root window's _NET_ACTIVE_WINDOW on a fresh X server: a switch to another
// process is told once, with the identifier its window names; the front application read
// again; the front as the events told it, as a hot key's action sees it.

#include <gtest/gtest.h>

#include "desktop/ActivationWatcher.hpp"
#include "desktop/GlobalHotKey.hpp"
#include "desktop/RunningApplication.hpp"
#include "desktop/X11InputConnection.hpp"
#include "shell/QtMainQueue.hpp"
#include "tests/app/desktop/watchers/WatcherTest.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

// X11 last: its macros (None, Bool, Status, KeyPress) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace dovra::test {
namespace {

TEST(ApplicationIdentifier, IsTheDesktopFileTheWindowNamesElseItsClass) {
    struct Case {
        const char* desktopFile;
        const char* windowClass;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"org.gnome.TextEditor", "Gnome-text-editor", "org.gnome.TextEditor"},
        {"org.kde.kate.desktop", "kate", "org.kde.kate"},
        {"", "Sakura", "Sakura"},
        {"", "", std::nullopt},
        {".desktop", "", ".desktop"},  // nothing left to drop the ending from
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.desktopFile) + " / " + c.windowClass);
        EXPECT_EQ(applicationIdentifier(c.desktopFile, c.windowClass), c.expected);
    }
}

// Windows of pretended applications, made by a client that plays the window manager too: it
// sets _NET_ACTIVE_WINDOW on the root window as a window manager does.
class ActivationWatcherTest : public WatcherTest {
protected:
    void SetUp() override {
        WatcherTest::SetUp();
        queue_ = std::make_shared<QtMainQueue>();
        connection_ = X11InputConnection::open(queue_, desktop_.displayName());
        ASSERT_EQ(connection_->status(), DesktopInputStatus::ready);
        manager_ = XOpenDisplay(desktop_.displayName().c_str());
        ASSERT_NE(manager_, nullptr);
    }

    void TearDown() override {
        watcher_.reset();
        if (manager_ != nullptr) XCloseDisplay(manager_);
        connection_.reset();
        queue_.reset();
        WatcherTest::TearDown();
    }

    // A window of process `pid` (none: it names no process); `desktopProperty` is
    // "_GTK_APPLICATION_ID" or "_KDE_NET_WM_DESKTOP_FILE" when it names `desktopFile`.
    unsigned long make(std::optional<long> pid, const std::string& windowClass,
                       const char* desktopProperty = nullptr, const std::string& desktopFile = {}) {
        const ::Window window =
            XCreateSimpleWindow(manager_, DefaultRootWindow(manager_), 0, 0, 10, 10, 0, 0, 0);
        if (pid) {
            const long value = *pid;
            XChangeProperty(manager_, window, XInternAtom(manager_, "_NET_WM_PID", False),
                            XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
        if (!windowClass.empty()) {
            std::string name = "app";
            std::string className = windowClass;
            XClassHint hint{name.data(), className.data()};
            XSetClassHint(manager_, window, &hint);
        }
        if (desktopProperty != nullptr) {
            XChangeProperty(manager_, window, XInternAtom(manager_, desktopProperty, False),
                            XInternAtom(manager_, "UTF8_STRING", False), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(desktopFile.data()),
                            static_cast<int>(desktopFile.size()));
        }
        XSync(manager_, False);
        return window;
    }

    void activate(unsigned long window) {
        const long value = static_cast<long>(window);
        XChangeProperty(manager_, DefaultRootWindow(manager_),
                        XInternAtom(manager_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(manager_, False);
    }

    void startWatcher() {
        watcher_ = std::make_unique<ActivationWatcher>(
            connection_, [this](const RunningApplication& app) { reported_.push_back(app); });
        ASSERT_TRUE(watcher_->isWatching());
    }

    PrivateDesktop desktop_{{.screen = "320x240x24"}};
    std::shared_ptr<QtMainQueue> queue_;
    std::shared_ptr<X11InputConnection> connection_;
    Display* manager_ = nullptr;
    std::unique_ptr<ActivationWatcher> watcher_;
    std::vector<RunningApplication> reported_;
};

TEST_F(ActivationWatcherTest, ReportsEachSwitchToAnotherProcessWithItsIdentifier) {
    const auto self = static_cast<long>(::getpid());
    const unsigned long editor =
        make(1001, "Gnome-text-editor", "_GTK_APPLICATION_ID", "org.gnome.TextEditor");
    const unsigned long editorSecond = make(1001, "Gnome-text-editor");
    const unsigned long kate = make(1002, "kate", "_KDE_NET_WM_DESKTOP_FILE", "org.kde.kate");
    const unsigned long terminal = make(1003, "Sakura");
    const unsigned long ours = make(self, "dovra-voice");
    const unsigned long bare = make(std::nullopt, "");
    const unsigned long vanished = make(1004, "Gone");
    XDestroyWindow(manager_, vanished);
    activate(editor);
    startWatcher();
    ASSERT_TRUE(watcher_->front());
    EXPECT_EQ(watcher_->front()->bundleIdentifier, "org.gnome.TextEditor");

    struct Step {
        const char* what;
        unsigned long window;
        std::optional<int> reportedPid;  // none: no activation
        std::optional<std::string> identifier;
    };
    const std::vector<Step> steps = {
        {"another window of the same process", editorSecond, std::nullopt, std::nullopt},
        {"a KDE application", kate, 1002, "org.kde.kate"},
        {"a window that names only its class", terminal, 1003, "Sakura"},
        {"this program's own window", ours, static_cast<int>(self), "dovra-voice"},
        {"a window that names nothing", bare, 0, std::nullopt},
        {"a window gone before it is read", vanished, 0, std::nullopt},
        {"back to the first application", editor, 1001, "org.gnome.TextEditor"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t before = reported_.size();
        activate(step.window);
        ASSERT_TRUE(pumpUntil(
            [&] { return watcher_->front() && watcher_->front()->window == step.window; }));
        if (!step.reportedPid) {
            EXPECT_EQ(reported_.size(), before);
            continue;
        }
        ASSERT_EQ(reported_.size(), before + 1);
        EXPECT_EQ(reported_.back().window, step.window);
        EXPECT_EQ(reported_.back().processID, *step.reportedPid);
        EXPECT_EQ(reported_.back().bundleIdentifier, step.identifier);
    }
    EXPECT_TRUE(reported_[2].isThisProgram());
}

// The front application read again after an earlier read: the earlier answer itself while
// its window is still the active one (its properties are not read again), else what is in
// front now, read afresh.
TEST_F(ActivationWatcherTest, TheFrontReadAgainIsTheEarlierOneOnlyWhileItsWindowIsActive) {
    const unsigned long editor = make(1001, "Editor", "_GTK_APPLICATION_ID", "org.example.Editor");
    const unsigned long editorSecond = make(1001, "Editor");
    const unsigned long other = make(1002, "Other", "_KDE_NET_WM_DESKTOP_FILE", "org.kde.other");
    const unsigned long vanished = make(1004, "Gone");
    XDestroyWindow(manager_, vanished);
    Display* display = connection_->display();
    activate(editor);
    std::optional<RunningApplication> earlier = frontApplication(display);
    ASSERT_TRUE(earlier);
    earlier->bundleIdentifier = "as seen earlier";
    EXPECT_EQ(frontApplicationAgain(display, earlier), earlier);

    struct Step {
        const char* what;
        unsigned long window;
        int processID;
        std::optional<std::string> identifier;
    };
    const std::vector<Step> steps = {
        {"another window of the same process", editorSecond, 1001, "Editor"},
        {"another application", other, 1002, "org.kde.other"},
        {"a window gone before it is read", vanished, 0, std::nullopt},
        {"the earlier window again", editor, 1001, "as seen earlier"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        activate(step.window);
        const auto again = frontApplicationAgain(display, earlier);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->window, step.window);
        EXPECT_EQ(again->processID, step.processID);
        EXPECT_EQ(again->bundleIdentifier, step.identifier);
    }
    EXPECT_EQ(frontApplicationAgain(display, std::nullopt), frontApplication(display))
        << "nothing seen earlier: read afresh";
    activate(0);
    EXPECT_FALSE(frontApplicationAgain(display, earlier)) << "no window in front";
}

// No window in front (the desktop clicked) is no activation, and the application in front
// before stays the one the next switch is measured from.
TEST_F(ActivationWatcherTest, NoWindowInFrontIsNoActivation) {
    const unsigned long editor = make(1001, "Editor");
    const unsigned long editorSecond = make(1001, "Editor");
    const unsigned long other = make(1002, "Other");
    activate(editor);
    startWatcher();
    activate(0);
    activate(editorSecond);
    ASSERT_TRUE(pumpUntil([&] { return watcher_->front()->window == editorSecond; }));
    EXPECT_TRUE(reported_.empty());
    activate(other);
    ASSERT_TRUE(pumpUntil([&] { return !reported_.empty(); }));
    EXPECT_EQ(reported_.back().processID, 1002);
}

// The front as heard answers only what the watcher has read: a switch the connection has not
// handled yet is not known, one handled but not yet read leaves nothing known (the caller asks
// the server), and no window in front is none. A hot key pressed after a switch, whose events
// follow the switch's on the same connection, sees the application switched to.
TEST_F(ActivationWatcherTest, TheFrontAsHeardIsWhatTheHandledEventsTell) {
    const unsigned long editor = make(1001, "Editor");
    const unsigned long other = make(1002, "Other");
    activate(editor);
    startWatcher();
    const auto heardWindow = [&]() -> std::optional<unsigned long> {
        const auto heard = watcher_->frontAsHeard();
        if (!heard) return std::nullopt;
        return heard->application ? heard->application->window : 0;
    };
    // Every event the server sent so far handled, and nothing else run.
    const auto handleEvents = [&] {
        XSync(connection_->display(), False);
        connection_->drain();
    };
    ASSERT_TRUE(pumpUntil([&] { return heardWindow().has_value(); }));
    EXPECT_EQ(heardWindow(), editor);

    activate(other);
    EXPECT_EQ(heardWindow(), editor) << "the switch's event is not handled yet";
    handleEvents();
    EXPECT_EQ(heardWindow(), std::nullopt) << "heard, not read yet";
    ASSERT_TRUE(pumpUntil([&] { return heardWindow().has_value(); }));
    EXPECT_EQ(heardWindow(), other);

    activate(0);
    handleEvents();
    EXPECT_EQ(heardWindow(), std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return heardWindow().has_value(); }));
    EXPECT_EQ(heardWindow(), 0ul) << "no window in front";
    EXPECT_EQ(watcher_->front()->window, other) << "the last application stays the one told";

    std::optional<unsigned long> seenByTheKey;
    auto key = GlobalHotKey::create(connection_, 9, GlobalHotKey::kControl | GlobalHotKey::kOption,
                                    [&] { seenByTheKey = heardWindow().value_or(1); });
    ASSERT_TRUE(key);
    activate(editor);
    for (const KeySym sym : {XK_Control_L, XK_Alt_L, XK_v}) {
        XTestFakeKeyEvent(manager_, XKeysymToKeycode(manager_, sym), True, CurrentTime);
    }
    for (const KeySym sym : {XK_v, XK_Alt_L, XK_Control_L}) {
        XTestFakeKeyEvent(manager_, XKeysymToKeycode(manager_, sym), False, CurrentTime);
    }
    XSync(manager_, False);
    ASSERT_TRUE(pumpUntil([&] { return seenByTheKey.has_value(); }));
    EXPECT_EQ(*seenByTheKey, editor);
}

}  // namespace
}  // namespace dovra::test
