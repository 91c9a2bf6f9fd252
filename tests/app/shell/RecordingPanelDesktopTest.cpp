// The recording panel on a private X11 desktop while the field window of another process holds
// the focus: every state of the bar shows where the placement says, the panel never becomes
// the active window, clicks on its buttons leave the field focused, and its place survives
// drags, hiding and displays. The app model is real, signed in to a stand-in child, with the
// real engine over the fake microphone. Screenshots of every state are kept as test output
// (under "recording-panel-shots" in the test's working folder) to look at, not compared.

#include "tests/app/model/ModelDesktopFixture.hpp"
#include "tests/support/desktop/DesktopSession.hpp"
#include "tests/support/desktop/Screenshot.hpp"

#include "audio/InputLease.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "desktop/AccessibleRef.hpp"
#include "desktop/FocusedElement.hpp"
#include "desktop/ReduceMotion.hpp"
#include "desktop/RunningApplication.hpp"
#include "desktop/X11Desktop.hpp"
#include "desktop/X11Display.hpp"
#include "dictation/DictationEngine.hpp"
#include "dictation/PanelPlacement.hpp"
#include "dictation/PanelPlacer.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Json.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "model/AppModel.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "shell/QtMainQueue.hpp"
#include "shell/RecordingBar.hpp"
#include "shell/RecordingPanel.hpp"
#include "shell/ScreenDisplays.hpp"
#include "stores/PreferencesStore.hpp"
#include "tests/support/FakeCaptureDevice.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinTest.hpp"

#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <atspi/atspi.h>

#include <cmath>
#include <filesystem>
#include <numbers>

namespace dovra {
namespace {

using namespace std::chrono_literals;
using testing::accessibleName;
using testing::DesktopSession;
using testing::pumpFor;
using testing::pumpUntil;
using C = RecordingBar::Control;
using Kind = AppModel::Bar::Kind;

constexpr const char* kFinishPath = "/v1/voice/finish";

std::vector<Atom> atomsOf(Display* display, Window window, const char* property) {
    std::vector<Atom> atoms;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False,
                           XA_ATOM, &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
        const auto* values = reinterpret_cast<const Atom*>(data);
        atoms.assign(values, values + items);
        XFree(data);
    }
    return atoms;
}

bool hasAtom(Display* display, const std::vector<Atom>& atoms, const char* name) {
    const Atom atom = XInternAtom(display, name, False);
    return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

class RecordingPanelDesktopTest : public testing::ModelDesktopFixture {
protected:
    void SetUp() override {
        // The fades run; the desktop's own switch is not asked (its settings daemon belongs to
        // the private session and goes with it).
        setReduceMotionOverride(false);
        ModelDesktopFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        desktop_->setField("line", "");
        desktop_->focus("line");
    }
    void beforeStart() override {
        // A steady tone: the recording holds sound, and the meter moves.
        microphone_->setSignal([](double t, int) {
            return static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
        });
        panel_ = RecordingPanel::attach(model_, {clock_, queue_, defaults_});
    }
    void beforeTearDown() override {
        setReduceMotionOverride(std::nullopt);
        panel_.reset();
        pumpFor(50ms);
    }

    unsigned long desktopOf(Window window) const {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        unsigned long desktop = 0;
        if (XGetWindowProperty(display(), window, XInternAtom(display(), "_NET_WM_DESKTOP", False),
                               0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr) {
            if (items == 1) desktop = *reinterpret_cast<const unsigned long*>(data) & 0xFFFFFFFFul;
            XFree(data);
        }
        return desktop;
    }
    RecordingPanel* panel() const { return panel_->panel.get(); }
    RecordingBar* bar() const { return panel()->bar(); }
    Display* display() const { return x11Display(); }

    // The panel's rectangle as the X server has it, in root coordinates.
    QRect mappedRect() const {
        XWindowAttributes attributes{};
        const Window window = panel()->winId();
        if (XGetWindowAttributes(display(), window, &attributes) == 0) return {};
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display(), window, DefaultRootWindow(display()), 0, 0, &x, &y,
                              &child);
        if (attributes.map_state != IsViewable) return {};
        return QRect(x, y, attributes.width, attributes.height);
    }
    // Waits until the panel is on screen at its own rectangle, drawn and settled.
    bool panelShown() {
        return pumpUntil(
            [&] {
                return panel() != nullptr && panel()->isVisible() && !panel()->isAnimating() &&
                       mappedRect() == panel()->geometry();
            },
            20s);
    }
    // The field window still holds the focus, as the window manager and the accessibility
    // bus see it; the panel never became the active window.
    void expectFieldFocused(const std::string& when) {
        SCOPED_TRACE(when);
        const auto front = frontApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->processID, desktop_->windowPid());
        EXPECT_NE(front->window, panel()->winId());
        const auto element = readFocusedElement();
        ASSERT_TRUE(element && element->element);
        EXPECT_EQ(accessibleName(*element->element), "line");
        EXPECT_EQ(desktop_->command("focused line"), "yes");
    }
    void shoot(const std::string& name) {
        pumpFor(100ms);
        dovra::test::keepScreenshot("recording-panel-shots", name);
    }
    // An XTest click at a point of the screen, as a user's.
    void clickAt(QPoint global) {
        XTestFakeMotionEvent(display(), -1, global.x(), global.y(), CurrentTime);
        XTestFakeButtonEvent(display(), 1, True, CurrentTime);
        XTestFakeButtonEvent(display(), 1, False, CurrentTime);
        XFlush(display());
        pumpFor(150ms);
    }
    void click(C control) {
        QWidget* widget = bar()->control(control);
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisible());
        clickAt(widget->mapToGlobal(widget->rect().center()));
    }
    // Presses on the panel's background and drags it by `by`.
    void drag(QPoint from, QPoint by) {
        XTestFakeMotionEvent(display(), -1, from.x(), from.y(), CurrentTime);
        XTestFakeButtonEvent(display(), 1, True, CurrentTime);
        XFlush(display());
        pumpFor(50ms);
        for (int step = 1; step <= 5; ++step) {
            const QPoint at = from + by * step / 5;
            XTestFakeMotionEvent(display(), -1, at.x(), at.y(), CurrentTime);
            XFlush(display());
            pumpFor(30ms);
        }
        XTestFakeButtonEvent(display(), 1, False, CurrentTime);
        XFlush(display());
        pumpFor(100ms);
    }
    // A point of the panel's background: between the controls of the compact bar.
    QPoint backgroundPoint() const {
        const QRect g = panel()->geometry();
        return QPoint(g.center().x() + 10, g.top() + 4);
    }
    // Records until the engine has taken some sound.
    void beginRecording() {
        ASSERT_TRUE(model_->beginDictation()) << model_->bar().value().text;
        const auto engine = model_->engine().value();
        ASSERT_TRUE(pumpUntil([&] { return engine->state().value().isRecording(); }, 30s));
        for (int i = 0; i < 8; ++i) {
            microphone_->play(1);
            clock_->advance(256ms);
            pumpFor(5ms);
        }
    }
    // Lets virtual time run in small steps until `done`.
    bool driveUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        return pumpUntil(
            [&] {
                if (done()) return true;
                clock_->advance(20ms);
                return false;
            },
            limit);
    }
    QRect expectedRect(double width, double height, double referenceWidth) const {
        const auto origin = PanelPlacer::place(std::nullopt, {referenceWidth, 44},
                                               currentDisplays(), *fallbackDisplayID());
        EXPECT_TRUE(origin);
        const double x = origin->x - (width - referenceWidth) / 2;
        return QRect(toWidgetOrigin({x, origin->y}, height),
                     QSize(static_cast<int>(width), static_cast<int>(height)));
    }

    std::shared_ptr<RecordingPanel::Holder> panel_;
};

TEST_F(RecordingPanelDesktopTest, ADictationShowsEveryStepWhileTheFieldKeepsTheFocus) {
    beginRecording();
    ASSERT_TRUE(panelShown());
    EXPECT_EQ(model_->bar().value().kind, Kind::recording);
    EXPECT_EQ(mappedRect(), expectedRect(264, 44, 264));
    // A floating panel the window manager keeps above, on every desktop, never focused.
    const Window window = panel()->winId();
    const auto states = atomsOf(display(), window, "_NET_WM_STATE");
    EXPECT_TRUE(hasAtom(display(), states, "_NET_WM_STATE_ABOVE"));
    // Sticky: on every desktop (window managers without the sticky state keep the desktop).
    EXPECT_TRUE(hasAtom(display(), states, "_NET_WM_STATE_STICKY") ||
                desktopOf(window) == 0xFFFFFFFFul);
    EXPECT_TRUE(hasAtom(display(), states, "_NET_WM_STATE_SKIP_TASKBAR"));
    XWMHints* hints = XGetWMHints(display(), window);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    XFree(hints);
    expectFieldFocused("recording");
    shoot("compact-recording");

    if (model_->canPause().value()) {
        click(C::pause);
        ASSERT_TRUE(pumpUntil([&] { return model_->isPaused().value(); }));
        ASSERT_TRUE(pumpUntil([&] { return bar()->shownControls().front() == C::pause; }));
        expectFieldFocused("paused");
        shoot("compact-paused");
        click(C::pause);
        ASSERT_TRUE(pumpUntil([&] { return !model_->isPaused().value(); }));
        expectFieldFocused("resumed");
    } else {
        ADD_FAILURE() << "the recording cannot pause";
    }

    // The answer waits until the test has seen the processing bar.
    standin().setStateDocument("voice", {{"nextTexts", {"hello from the panel"}}});
    standin().script({{"path", kFinishPath}, {"hold", true}});
    click(C::stop);
    ASSERT_TRUE(pumpUntil([&] { return model_->bar().value().kind == Kind::processing; }));
    ASSERT_TRUE(pumpUntil([&] {
        return bar()->shownControls() == std::vector<C>{C::processing, C::cancel};
    }));
    ASSERT_TRUE(driveUntil([&] { return standin().held(kFinishPath) == 1; }));
    expectFieldFocused("processing");
    shoot("compact-processing");

    standin().release(kFinishPath);
    ASSERT_TRUE(driveUntil([&] {
        return model_->bar().value().kind == Kind::completing ||
               !desktop_->field("line").value.empty();
    })) << static_cast<int>(model_->bar().value().kind)
        << " " << model_->bar().value().text;
    if (model_->bar().value().kind == Kind::completing) shoot("compact-completing");
    ASSERT_TRUE(model_->lastResult().value());
    const std::string delivered = *model_->lastResult().value();
    EXPECT_NE(delivered.find("from the panel"), std::string::npos) << delivered;
    ASSERT_TRUE(driveUntil([&] {
        return desktop_->field("line").value == delivered && !model_->operationID().value();
    })) << desktop_->field("line").value
        << " / " << model_->bar().value().text;
    expectFieldFocused("delivered");
}

TEST_F(RecordingPanelDesktopTest, AMessageShowsItsOffersAndThePasteOfferPastesIntoTheField) {
    model_->showMessage("The text could not be pasted.", true, true, std::string("offered words"));
    ASSERT_TRUE(panelShown());
    EXPECT_EQ(mappedRect(), expectedRect(460, 64, 264));
    EXPECT_EQ(bar()->shownControls(),
              (std::vector<C>{C::icon, C::text, C::spacer, C::copy, C::paste, C::close}));
    expectFieldFocused("message");
    shoot("wide-message-offer");

    click(C::paste);
    ASSERT_TRUE(driveUntil([&] {
        return desktop_->field("line").value == "offered words" && !model_->operationID().value();
    })) << model_->bar().value().text;
    expectFieldFocused("pasted");

    // A failed dictation offers a retry; closing dismisses the failure and hides the panel.
    standin().script({{"path", kFinishPath},
                      {"times", 0},
                      {"status", 429},
                      {"json", {{"error", "rate_limited"}}}});
    beginRecording();
    click(C::stop);
    ASSERT_TRUE(driveUntil([&] { return model_->bar().value().kind == Kind::message; }));
    ASSERT_TRUE(model_->canRetry().value());
    ASSERT_TRUE(pumpUntil([&] {
        const auto& shown = bar()->shownControls();
        return std::find(shown.begin(), shown.end(), C::retry) != shown.end();
    }));
    ASSERT_TRUE(panelShown());
    expectFieldFocused("failure");
    shoot("wide-message-retry");
    click(C::close);
    ASSERT_TRUE(pumpUntil([&] { return !panel()->isVisible(); }));
    EXPECT_EQ(model_->bar().value().kind, Kind::hidden);
    EXPECT_TRUE(model_->engine().value()->state().value() == DictationState{});
    expectFieldFocused("closed");
}

TEST_F(RecordingPanelDesktopTest, TheLiveWindowCollapsesAndCancelsWithoutTakingTheFocus) {
    account_->preferences().update([](VoicePreferences& p) { p.realtimeInput = true; });
    beginRecording();
    ASSERT_TRUE(panelShown());
    EXPECT_TRUE(panel()->live());
    EXPECT_EQ(panel()->size(), QSize(440, 220));
    // From hidden, the live window is placed at its own size.
    const auto origin =
        PanelPlacer::place(std::nullopt, {440, 220}, currentDisplays(), *fallbackDisplayID());
    ASSERT_TRUE(origin);
    EXPECT_EQ(mappedRect().topLeft(), toWidgetOrigin(*origin, 220));
    expectFieldFocused("live");
    shoot("live-text-shown");

    const QWidget* strip = bar()->textStrip();
    clickAt(strip->mapToGlobal(strip->rect().center()));
    ASSERT_TRUE(pumpUntil([&] { return panel()->state().textHidden && panelShown(); }));
    EXPECT_EQ(panel()->size(), QSize(440, 76));
    expectFieldFocused("collapsed");
    shoot("live-text-hidden");

    click(C::cancel);
    ASSERT_TRUE(pumpUntil([&] { return !panel()->isVisible(); }));
    EXPECT_FALSE(model_->engine().value()->isActive());
    expectFieldFocused("cancelled");
}

TEST_F(RecordingPanelDesktopTest, ADraggedPanelComesBackToItsPlaceAfterHiding) {
    model_->showMessage("Saved.", false, true);
    ASSERT_TRUE(panelShown());
    clock_->advance(500ms);
    pumpFor(20ms);
    int writes = 0;
    DefaultsObservation watching = defaults_->observe([&](const std::string& key) {
        if (key == RecordingPanel::kPlacementKey) ++writes;
    });
    // Two drags within the save's delay (virtual time stands still meanwhile): one write.
    const QRect before = panel()->geometry();
    drag(backgroundPoint(), QPoint(-100, -100));
    ASSERT_TRUE(pumpUntil([&] { return mappedRect() == panel()->geometry(); }));
    drag(backgroundPoint(), QPoint(-100, -200));
    ASSERT_TRUE(pumpUntil([&] { return mappedRect() == panel()->geometry(); }));
    const QRect moved = mappedRect();
    EXPECT_NEAR(moved.x(), before.x() - 200, 2);
    EXPECT_NEAR(moved.y(), before.y() - 300, 2);
    expectFieldFocused("dragged");
    EXPECT_EQ(writes, 0);
    clock_->advance(450ms);
    ASSERT_TRUE(pumpUntil([&] { return writes > 0; }));
    pumpFor(50ms);
    EXPECT_EQ(writes, 1);

    model_->hideBar();
    ASSERT_TRUE(pumpUntil([&] { return !panel()->isVisible(); }));
    model_->showMessage("Saved again.", false, true);
    ASSERT_TRUE(panelShown());
    EXPECT_EQ(mappedRect(), moved);
    expectFieldFocused("shown again");
}

// Two monitors side by side on one X screen: a wide bar saved at the right edge of the right
// monitor stays inside it.
TEST_F(RecordingPanelDesktopTest, AWideBarAtTheRightEdgeStaysOnItsMonitor) {
    const QString displayName = QString::fromStdString(qgetenv("DISPLAY").toStdString());
    auto xrandr = [&](const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("xrandr"),
                      QStringList{QStringLiteral("-display"), displayName} + arguments);
        EXPECT_TRUE(pumpUntil([&] { return process.state() == QProcess::NotRunning; }, 20s));
        return process.exitCode() == 0;
    };
    // LEFT takes over the server's one output; RIGHT ends before the screen's right edge.
    const QString output = QGuiApplication::primaryScreen()->name();
    ASSERT_TRUE(xrandr({QStringLiteral("--setmonitor"), QStringLiteral("LEFT"),
                        QStringLiteral("640/170x1024/270+0+0"), output}));
    ASSERT_TRUE(xrandr({QStringLiteral("--setmonitor"), QStringLiteral("RIGHT"),
                        QStringLiteral("560/150x1024/270+640+0"), QStringLiteral("none")}));
    auto names = [] {
        QStringList list;
        for (const QScreen* screen : QGuiApplication::screens()) list << screen->name();
        list.sort();
        return list;
    };
    ASSERT_TRUE(pumpUntil(
        [&] {
            return names() == QStringList{QStringLiteral("LEFT"), QStringLiteral("RIGHT")};
        },
        20s))
        << names().join(u' ').toStdString();
    const std::vector<DisplayInfo> displays = currentDisplays();
    ASSERT_EQ(displays.size(), 2u);
    const auto right = std::find_if(displays.begin(), displays.end(),
                                    [](const DisplayInfo& d) { return d.id == "RIGHT"; });
    ASSERT_NE(right, displays.end());

    const std::string text = PanelPlacement{"RIGHT", 1, 0}.toJson().dump();
    defaults_->set(RecordingPanel::kPlacementKey, Bytes(text.begin(), text.end()));
    model_->showMessage("At the edge.", false, true);
    ASSERT_TRUE(panelShown());
    const QRect shown = mappedRect();
    EXPECT_EQ(shown.size(), QSize(460, 64));
    EXPECT_EQ(shown.right(), 1199) << "inside the right monitor";
    EXPECT_GE(shown.left(), 640);
    expectFieldFocused("wide at the edge");
    shoot("two-monitors-wide-right");

    // The same placement on a display that is gone lands on the primary monitor.
    model_->hideBar();
    ASSERT_TRUE(pumpUntil([&] { return !panel()->isVisible(); }));
    const std::string gone = PanelPlacement{"UNPLUGGED", 0, 0}.toJson().dump();
    defaults_->set(RecordingPanel::kPlacementKey, Bytes(gone.begin(), gone.end()));
    model_->showMessage("Back on the primary.", false, true);
    ASSERT_TRUE(panelShown());
    const QRect primary = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(primary.contains(mappedRect().center()));
}

}  // namespace
}  // namespace dovra
