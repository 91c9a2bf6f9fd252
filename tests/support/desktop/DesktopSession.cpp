/*
 * Runs a Qt application inside the test process on a private X desktop and drives a second
 * program, the field window, by lines of text through its stdin and stdout. Construction brings up
 * the desktop, the application, accessibility and the focus listener before the field window, and
 * ends once that window has reported ready. Focusing, reading and setting a field then go through
 * one command-and-answer exchange. Waits poll while Qt's events keep running, so this process
 * still handles its own events while other processes work.
 */
#include "DesktopSession.hpp"

#include "desktop/AccessibilityTrust.hpp"
#include "desktop/FocusedElement.hpp"
#include "desktop/RunningApplication.hpp"
#include "tests/support/ChildProcess.hpp"

#include <QProcess>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <atspi/atspi.h>

namespace dovra::testing {
namespace {

using namespace std::chrono_literals;

}  // namespace

std::string accessibleName(const AccessibleRef& element) {
    if (!element) return {};
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(element.get(), &error);
    if (error != nullptr) g_error_free(error);
    std::string result = name != nullptr ? name : "";
    g_free(name);
    return result;
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// limit. The limit is looked at only between turns. A condition may pump events itself, as the one
// in focus() does through command().
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // The condition ends this wait and the extra second keeps the limit behind it: for 200 ms the
    // condition holds from 200 ms on, the limit passes at about 1200 ms.
    pumpUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + 1s);
}

DesktopSession::DesktopSession() : desktop_({.screen = "1280x1024x24", .session = true}) {
    // What started before a failure stops on its own: the members are destroyed.
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // QApplication keeps references to argc and argv, so they must outlive it; statics do.
    static int argc = 1;
    static char name[] = "test_app_insertion";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);

    EXPECT_FALSE(isAccessibilityTrusted());
    if (!enableAccessibility()) throw std::runtime_error("the accessibility switch stays off");
    // The first reading starts the focus listener. A Qt application whose accessibility
    // bridge comes up while a listener registers can miss the registry's notice and then send
    // no focus events at all; started afterwards, it finds the listener when it asks.
    readFocusedElement();

    window_ = desktop_.start(DOVRA_FIELD_WINDOW, {}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"});
    // An empty command writes nothing and only takes the next line, here the window's greeting.
    // Left unread, it would be taken for the answer to the first real command.
    if (command("") != "ready") throw std::runtime_error("the field window did not start");
}

DesktopSession::~DesktopSession() = default;

pid_t DesktopSession::windowPid() const { return window_->pid(); }

// Answers carry no mark of their question and are matched by order alone: one line out, one line
// back.
std::string DesktopSession::command(const std::string& line) {
    if (!line.empty() && !window_->writeStdin(line + "\n")) {
        throw std::runtime_error("field window gone");
    }
    std::string answer;
    const bool got = pumpUntil(
        [&] {
            auto reply = window_->readLine(0ms);
            if (reply) answer = std::move(*reply);
            return reply.has_value();
        },
        30s);
    if (!got) throw std::runtime_error("field window did not answer " + line);
    return answer;
}

// Three views must agree in the same turn: the window's own answer, the front application's pid
// and the accessible name of the focused element, which has to equal the field's name.
void DesktopSession::focus(const std::string& field) {
    command("focus " + field);
    const bool focused = pumpUntil(
        [&] {
            if (command("focused " + field) != "yes") return false;
            const auto front = frontApplication();
            if (!front || front->processID != window_->pid()) return false;
            const auto element = readFocusedElement();
            return element && element->element && accessibleName(*element->element) == field;
        },
        30s);
    if (!focused) throw std::runtime_error("the field " + field + " did not get the focus");
}

pid_t DesktopSession::startTerminal(const std::string& shellCommand) {
    terminal_ = desktop_.start("sakura", {"-x", "sh -c '" + shellCommand + "'"});
    const pid_t pid = terminal_->pid();
    const bool inFront = pumpUntil(
        [&] {
            const auto front = frontApplication();
            return front && front->processID == pid;
        },
        30s);
    if (!inFront) throw std::runtime_error("the terminal did not come to the front");
    return pid;
}

DesktopSession::FieldState DesktopSession::field(const std::string& name) {
    // The answer is the text in hex, then caret, selection start and length: "6162 2 0 2" gives
    // "ab", caret 2 and both characters selected. Hex holds no spaces, so text with spaces
    // survives the split.
    const QList<QByteArray> parts = QByteArray::fromStdString(command("get " + name)).split(' ');
    FieldState state;
    state.value = QByteArray::fromHex(parts.value(0)).toStdString();
    state.caret = parts.value(1).toInt();
    state.selectionStart = parts.value(2).toInt();
    state.selectionLength = parts.value(3).toInt();
    return state;
}

void DesktopSession::setField(const std::string& name, const std::string& value) {
    // As hex, a value with spaces or line breaks stays one word on one command line: "a b" is sent
    // as 612062.
    command("set " + name + " " + QByteArray::fromStdString(value).toHex().toStdString());
}

std::optional<std::string> DesktopSession::clipboard(const std::string& format) {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"),
                {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"),
                 QStringLiteral("-t"), QString::fromStdString(format)});
    // Pumped rather than blocked on, because when this process owns the clipboard, its own event
    // loop has to serve xclip's request.
    if (!pumpUntil([&] { return xclip.state() == QProcess::NotRunning; }, 20s)) {
        xclip.kill();
        xclip.waitForFinished();
        return std::nullopt;
    }
    if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0) return std::nullopt;
    return xclip.readAllStandardOutput().toStdString();
}

}  // namespace dovra::testing
