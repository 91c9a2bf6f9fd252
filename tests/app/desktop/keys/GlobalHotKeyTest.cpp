/*
 * Exercises global hot keys end to end: the fixture's user client presses keys through XTest, and
 * the hot keys under test listen on the program's own X connection. Actions arrive through the Qt
 * main queue, so a test has to pump the loop before it sees one run. Whether a combination is
 * really taken or free is probed by a further client that tries to grab it, with ErrorTrap telling
 * whether the server refused. A hot key lasts as long as the pointer returned by create, and a
 * refused one comes back empty.
 */
#include "desktop/GlobalHotKey.hpp"
#include "tests/app/desktop/keys/DesktopKeysFixture.hpp"

#include <X11/keysym.h>

#include <vector>

namespace dovra::test {
namespace {

// Key codes in the hot key's own numbering, not X keycodes; the tests press the same keys through
// XK_space and XK_p.
constexpr std::uint32_t kSpace = 49;
constexpr std::uint32_t kP = 35;
constexpr std::uint32_t kControlShift = GlobalHotKey::kControl | GlobalHotKey::kShift;

// Catches the errors of one display while it lives.
class ErrorTrap {
public:
    // Xlib's handler is one plain function for the whole process, hence the static state and only
    // one trap at a time. The sync comes before the handler is installed, so errors of earlier
    // requests are not counted here.
    explicit ErrorTrap(Display* display) {
        display_ = display;
        failed_ = false;
        XSync(display, False);
        previous_ = XSetErrorHandler(&ErrorTrap::handle);
    }
    ~ErrorTrap() { XSetErrorHandler(previous_); }
    // A grab has no reply, so its refusal arrives later; the round trip brings in the errors of
    // everything sent before. Ask before the trap ends.
    bool failed() {
        XSync(display_, False);
        return failed_;
    }

private:
    // Returning lets the test go on, where Xlib's default handler would end the process.
    static int handle(Display* display, XErrorEvent*) {
        if (display == display_) {
            failed_ = true;
        }
        return 0;
    }
    static inline Display* display_ = nullptr;
    static inline bool failed_ = false;
    XErrorHandler previous_;
};

using GlobalHotKeyTest = DesktopKeysTest;

TEST_F(GlobalHotKeyTest, HeldKeyWithAutoRepeatRunsTheActionOnce) {
    int toggles = 0;
    bool marker = false;
    auto toggle = GlobalHotKey::create(connection_, kSpace, kControlShift, [&] { ++toggles; });
    auto polish = GlobalHotKey::create(connection_, kP, kControlShift, [&] { marker = true; });
    ASSERT_TRUE(toggle);
    ASSERT_TRUE(polish);

    // The server repeats a held key quickly; several repeats arrive before the release.
    XkbSetAutoRepeatRate(user_, XkbUseCoreKbd, 30, 10);
    key(XK_Control_L, true);
    key(XK_Shift_L, true);
    key(XK_space, true);
    // One press and at least three repeats, all from a single hold.
    ASSERT_TRUE(pumpUntil([&] { return connection_->hotKeyPressesSeen() >= 4; }));
    key(XK_space, false);
    // Control and Shift are still down, so this completes the second combination.
    tap(XK_p);
    key(XK_Shift_L, false);
    key(XK_Control_L, false);

    // The later hot key's action runs after every action of the earlier presses.
    ASSERT_TRUE(pumpUntil([&] { return marker; }));
    EXPECT_EQ(toggles, 1);
}

TEST_F(GlobalHotKeyTest, ActionRunsOnALaterTurnAndNotAfterRelease) {
    int toggles = 0;
    auto toggle = GlobalHotKey::create(connection_, kSpace, kControlShift, [&] { ++toggles; });
    ASSERT_TRUE(toggle);
    key(XK_Control_L, true);
    key(XK_Shift_L, true);
    tap(XK_space);
    key(XK_Shift_L, false);
    key(XK_Control_L, false);
    XSync(connection_->display(), False);  // the press is read now
    // Handles the events without running the Qt loop.
    connection_->drain();
    EXPECT_EQ(toggles, 0);  // scheduled, not run inside the event handling
    // Dropped while its action is still queued; the flush then gives that action its turn.
    toggle.reset();
    flushMainQueue();
    EXPECT_EQ(toggles, 0);
}

TEST_F(GlobalHotKeyTest, LockKeysDoNotHideThePress) {
    int toggles = 0;
    auto toggle = GlobalHotKey::create(connection_, kSpace, kControlShift, [&] { ++toggles; });
    ASSERT_TRUE(toggle);
    ASSERT_NE(connection_->numLockMask(), 0u);
    tap(XK_Num_Lock);
    tap(XK_Caps_Lock);
    XkbStateRec state;
    ASSERT_EQ(XkbGetState(user_, XkbUseCoreKbd, &state), Success);
    // Without both locks really on, the press below would prove nothing.
    ASSERT_EQ(state.locked_mods & (LockMask | connection_->numLockMask()),
              LockMask | connection_->numLockMask());
    key(XK_Control_L, true);
    key(XK_Shift_L, true);
    tap(XK_space);
    key(XK_Shift_L, false);
    key(XK_Control_L, false);
    ASSERT_TRUE(pumpUntil([&] { return toggles == 1; }));
}

TEST_F(GlobalHotKeyTest, CombinationGrabbedElsewhereIsRefusedAndNothingStaysGrabbed) {
    Display* other = XOpenDisplay(desktop_.displayName().c_str());
    ASSERT_NE(other, nullptr);
    const Window root = DefaultRootWindow(other);
    const int space = static_cast<int>(keycode(XK_space));
    XGrabKey(other, space, ControlMask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    // Only the variant without locks is taken, so grabs made for the other variants must be
    // undone.
    EXPECT_FALSE(GlobalHotKey::create(connection_, kSpace, kControlShift, [] {}));
    XUngrabKey(other, space, ControlMask | ShiftMask, root);
    XSync(other, False);

    // Had any lock variant stayed ours, the other client could not grab it now.
    {
        ErrorTrap trap(other);
        const unsigned num = connection_->numLockMask();
        // No lock, Caps Lock, Num Lock and both: X matches a grab's modifiers exactly.
        for (unsigned locks : {0u, static_cast<unsigned>(LockMask), num, LockMask | num}) {
            XGrabKey(other, space, ControlMask | ShiftMask | locks, root, False, GrabModeAsync,
                     GrabModeAsync);
        }
        EXPECT_FALSE(trap.failed());
    }
    XCloseDisplay(other);
}

TEST_F(GlobalHotKeyTest, GrabAndReleaseAreTheServersWhenTheCallsReturn) {
    auto toggle = GlobalHotKey::create(connection_, kSpace, kControlShift, [] {});
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(serverCaughtUp());
    toggle.reset();
    EXPECT_TRUE(serverCaughtUp());

    // Released means free: another client takes the combination at once.
    Display* other = XOpenDisplay(desktop_.displayName().c_str());
    ASSERT_NE(other, nullptr);
    {
        ErrorTrap trap(other);
        XGrabKey(other, static_cast<int>(keycode(XK_space)), ControlMask | ShiftMask,
                 DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
        EXPECT_FALSE(trap.failed());
    }
    XCloseDisplay(other);
}

TEST_F(GlobalHotKeyTest, SameCombinationTwiceInTheProcessIsRefusedAndIdsAreNotReused) {
    auto first = GlobalHotKey::create(connection_, kSpace, kControlShift, [] {});
    ASSERT_TRUE(first);
    const auto firstId = first->id();
    // The server lets a client repeat its own grab, so this refusal must come from the program.
    EXPECT_FALSE(GlobalHotKey::create(connection_, kSpace, kControlShift, [] {}));
    first.reset();
    auto again = GlobalHotKey::create(connection_, kSpace, kControlShift, [] {});
    ASSERT_TRUE(again);
    // The refused attempt used up an id too: 5, then 6 refused, then 7.
    EXPECT_EQ(again->id(), firstId + 2);
}

// Stands outside the fixture, whose SetUp demands a ready connection.
TEST(DesktopStatusTest, NoDisplayIsSaidPlainly) {
    static int argc = 1;
    static char name[] = "test_desktop_keys";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto queue = std::make_shared<QtMainQueue>();
    // A display number nothing listens on.
    auto connection = X11InputConnection::open(queue, ":65000");
    EXPECT_NE(connection->status(), DesktopInputStatus::ready);
    EXPECT_FALSE(messageKey(connection->status()).empty());
    EXPECT_FALSE(GlobalHotKey::create(connection, kSpace, kControlShift, [] {}));
}

}  // namespace
}  // namespace dovra::test
