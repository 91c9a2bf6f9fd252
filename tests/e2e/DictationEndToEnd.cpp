// One dictation through the real program, as a user makes it: a private desktop (X server,
// session bus, window manager, accessibility bus, an unlocked keyring, a sound server whose
// microphone "virtmic" hears what is played into "spk"), the program given on the command
// line with its embedded stand-in, and the field window of the desktop tests as the other
// application. An account is made and signed in through the program's form (found over
// AT-SPI, clicked and typed through XTest); the field window owns the clipboard with a text and
// an image and takes the focus; Super_R is held until the program's capture stream shows on
// "virtmic", a recording is played into "spk", and the key is released. The spoken words must
// arrive in the field, both clipboard formats must come back as they were, and the account's
// history must hold the dictation; the main window's history section then shows it, and its
// copy button puts it on the clipboard. Then every section, screen and settings page, a
// recording's detail and the selection card are opened and read as a screen reader reads them:
// every showing control a user acts on must have a name (screenshots of each go to the output
// folder). Last, a set of recordings is dictated the same way, each into the emptied field, and
// what arrived is held against the same recordings heard whole by the same recogniser.
//
// Each stage prints its name; a failed one prints what it waited for, the last thing it saw and
// the program's error output, and the run exits with 1. Every process started here is stopped
// by its own pid on the way out.

#include "auth/DovraSession.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/Hex.hpp"
#include "foundation/Localization.hpp"
#include "platform/KeychainSecretStore.hpp"
#include "standin/DeviceStandinRecognizer.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/HistoryEntry.hpp"
#include "stores/HistoryStore.hpp"
#include "tests/audio/VirtualMicrophone.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/ProcessTable.hpp"
#include "tests/support/SpokenWords.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"
#include "usage/LocalDay.hpp"
#include "usage/TimeZone.hpp"
#include "usage/UsageLabels.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with other headers.
#include "tests/support/desktop/DesktopDriving.hpp"

namespace dovra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kRecording = "/usr/share/pocketsphinx/test/data/goforward.raw";
constexpr const char* kSpoken = "Go forward ten meters";
constexpr const char* kPassword = "an e2e password 7";
// What the user had on the clipboard before dictating: a text and a small PNG image.
constexpr const char* kClipboardText = "kept on the clipboard \xc3\xa9\xe2\x9c\x93";
constexpr const char* kClipboardImageHex =
    "89504e470d0a1a0a0000000d494844520000000c00000006040300000005c062b200000012504c5445ff0000cc"
    "00339900666600993300cc0000ffe1bca08b0000001c4944415408d7636080004130605002030663306070010"
    "386503000004cdd05fbed268f9d0000000049454e44ae426082";

// A stage that failed: the run prints it and ends.
struct StageFailure {
    std::string message;
    std::string awaited;
    std::string lastSeen;
};

// The bytes a hex text stands for; a text that is not hex stands for none.
std::string fromHex(std::string_view hex) { return stringOf(hexDecode(hex).value_or(Bytes{})); }

// Shows bytes that may not be text: as they are when printable, else as hex, cut short.
std::string describeBytes(const std::optional<std::string>& bytes) {
    if (!bytes) return "nothing (the format could not be read)";
    const bool printable = std::all_of(bytes->begin(), bytes->end(), [](unsigned char c) {
        return c >= 0x20 || c == '\n' || c == '\t';
    });
    std::string shown = printable ? "'" + *bytes + "'" : "hex " + hexEncode(*bytes);
    if (shown.size() > 200) shown = shown.substr(0, 200) + "…";
    return std::to_string(bytes->size()) + " bytes: " + shown;
}

// Set by SIGTERM, SIGINT or SIGHUP: the run ends at its next wait, stopping what it started.
volatile std::sig_atomic_t interrupted = 0;

// Polls `probe` until it returns true or `limit` passes.
bool waitFor(const std::function<bool()>& probe, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = 100ms) {
    const auto deadline = SteadyClock::now() + limit;
    while (true) {
        if (interrupted != 0) {
            throw StageFailure{"interrupted", "the stage to finish", "a signal to stop"};
        }
        if (probe()) return true;
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

// Runs a helper program to its end and answers what it wrote to stdout (its stderr is
// dropped); nullopt when it failed or outlived `limit`.
std::optional<std::string> runQuietly(const PrivateDesktop& desktop,
                                      const std::vector<std::string>& command,
                                      std::chrono::milliseconds limit = 20s) {
    std::vector<std::string> arguments{"-c", "exec \"$@\" 2>/dev/null", "sh"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    ChildProcess child("/bin/sh", arguments, desktop.environment());
    child.closeStdin();
    std::optional<std::string> output = child.readToEnd(limit);
    const std::optional<int> status = child.waitForExit(output ? limit : 0ms);
    if (!output || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        child.stop(5s);
        return std::nullopt;
    }
    return output;
}

// ---- the run ----

class Run {
public:
    Run(fs::path program, fs::path fieldWindow, fs::path output)
        : programPath_(std::move(program)),
          fieldWindow_(std::move(fieldWindow)),
          output_(std::move(output)) {}

    ~Run() { stopProgram(); }

    int run() {
        try {
            desktopStage();
            startStage();
            signInStage();
            fieldStage();
            holdStage();
            deliveryStage();
            clipboardStage();
            historyStage();
            historyScreenStage();
            accessibilityStage();
            hearingStage();
        } catch (const StageFailure& failure) {
            report(failure);
            return 1;
        } catch (const std::exception& failure) {
            report({failure.what(), "the stage to finish", "an error of the check itself"});
            return 1;
        }
        std::cout << "e2e: passed in " << secondsSince(started_) << " s\n";
        return 0;
    }

private:
    void beginStage(const std::string& name) {
        stage_ = name;
        stageStart_ = SteadyClock::now();
        std::cout << "e2e: " << name << std::endl;
    }
    void endStage() {
        std::cout << "e2e: " << stage_ << " done (" << secondsSince(stageStart_) << " s)"
                  << std::endl;
    }

    static std::string secondsSince(SteadyClock::time_point start) {
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        std::ostringstream out;
        out.precision(1);
        out << std::fixed << seconds;
        return out.str();
    }

    void report(const StageFailure& failure) {
        std::cout << "e2e: FAILED in stage '" << stage_ << "'\n"
                  << failure.message << "\n"
                  << "  awaited:   " << failure.awaited << "\n"
                  << "  last seen: " << failure.lastSeen << "\n";
        // A page that did not open ends the reading early: what it had found still counts.
        if (!nameless_.empty() && failure.message.find("without a name") == std::string::npos) {
            std::cout << "  showing controls without a name on the pages read before:"
                      << namelessList() << "\n";
        }
        if (program_ && program_->exited() &&
            failure.lastSeen.find("the program ended") == std::string::npos) {
            std::cout << "  the program had ended: " << describeWaitStatus(program_->stop())
                      << "\n";
        }
        std::cout << "  the program's error output:\n";
        std::ifstream errors(errorFile());
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(errors, line)) lines.push_back(line);
        const std::size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
        if (lines.empty()) std::cout << "    (none)\n";
        for (std::size_t i = from; i < lines.size(); ++i) std::cout << "    " << lines[i] << "\n";
        std::cout.flush();
    }

    fs::path errorFile() const {
        return desktop_ ? desktop_->home() / "program-errors.txt" : fs::path("/nonexistent");
    }

    [[noreturn]] static void fail(std::string message, std::string awaited, std::string seen) {
        throw StageFailure{std::move(message), std::move(awaited), std::move(seen)};
    }

    // The program is still there; else the stage fails with how it ended.
    void requireProgram(const std::string& message, const std::string& awaited) {
        if (program_ && program_->waitForExit(0ms)) {
            fail(message, awaited, "the program ended: " + describeWaitStatus(program_->stop()));
        }
    }

    void desktopStage() {
        beginStage("desktop");
        try {
            desktop_ = std::make_unique<PrivateDesktop>(
                PrivateDesktop::Options{.screen = "1280x1024x24", .session = true});
        } catch (const std::exception& failure) {
            const std::string what = failure.what();
            fail(what.find("Xvfb") != std::string::npos || what.find("display") != std::string::npos
                     ? "desktop: Xvfb gave no display"
                     : "desktop: the session did not start",
                 "Xvfb's display, the session bus and openbox", what);
        }
        // The login keyring, unlocked with the password on its standard input.
        const fs::path password = desktop_->home() / "keyring-password";
        std::ofstream(password) << "pw";
        keyring_ = desktop_->start(
            "/bin/sh",
            {"-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
             password.string()});
        if (!waitFor([] { return nameHasOwner("org.freedesktop.secrets"); }, 30s)) {
            fail("desktop: no Secret Service", "org.freedesktop.secrets on the session bus",
                 keyring_->waitForExit(0ms) ? "gnome-keyring-daemon ended" : "not on the bus");
        }
        if (!waitFor(switchAccessibilityOn, 30s, 500ms)) {
            fail("desktop: no accessibility bus", "org.a11y.Bus to take IsEnabled", "no answer");
        }
        atspi_init();
        try {
            microphone_ = std::make_unique<VirtualMicrophone>();
        } catch (const std::exception& failure) {
            fail("desktop: no sound server", "pulseaudio with \"spk\" and \"virtmic\"",
                 failure.what());
        }
        user_ = std::make_unique<User>(desktop_->displayName());
        endStage();
    }

    void startStage() {
        beginStage("start");
        // stderr into a file of the run, so a failure can show it; exec keeps the pid.
        program_ = std::make_unique<ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec \"$0\" 2>\"$1\"", programPath_.string(),
                                     errorFile().string()},
            desktop_->environment(
                {"PULSE_SERVER=" + microphone_->server(), "DOVRA_LOG=info", "QT_QPA_PLATFORM=xcb"}),
            ChildProcess::Group::own);
        std::string seen = "no application of the program's process on the accessibility bus";
        const bool shown = waitFor(
            [&] {
                if (program_->waitForExit(0ms)) return false;
                Accessible application = applicationOf(program_->pid());
                if (!application) return false;
                bool frame = false;
                GError* error = nullptr;
                const gint count = atspi_accessible_get_child_count(application.get(), &error);
                g_clear_error(&error);
                for (gint i = 0; i < count && !frame; ++i) {
                    Accessible window(
                        atspi_accessible_get_child_at_index(application.get(), i, &error));
                    g_clear_error(&error);
                    frame = window && hasState(window.get(), ATSPI_STATE_SHOWING);
                }
                seen = frame ? "a window" : "the application, with no window showing";
                return frame;
            },
            30s, 200ms);
        requireProgram("start: the program ended", "its main window");
        if (!shown)
            fail("start: no main window after 30 s", "a showing window of the program", seen);
        endStage();
    }

    // Which of two controls that read alike: a choice that stays pressed (the form's modes) or a
    // button that acts (its primary button).
    enum class Kind { any, choice, action };

    // Waits for a showing control of the program that reads the text of `key`.
    Accessible control(const std::string& key, const std::string& message,
                       std::chrono::milliseconds limit = 30s, Kind kind = Kind::any) {
        return controlNamed(l10n::text(key, l10n::kAppDefaultTable), message, limit, kind);
    }

    // Waits for a showing control of the program named `name`.
    Accessible controlNamed(const std::string& name, const std::string& message,
                            std::chrono::milliseconds limit = 30s, Kind kind = Kind::any) {
        auto ofKind = [kind](AtspiAccessible* node) {
            if (kind == Kind::any) return true;
            const AtspiRole role = roleOf(node);
            const bool choice = role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON ||
                                role == ATSPI_ROLE_TOGGLE_BUTTON ||
                                hasState(node, ATSPI_STATE_CHECKABLE);
            return kind == Kind::choice ? choice : role == ATSPI_ROLE_PUSH_BUTTON && !choice;
        };
        Accessible found;
        waitFor(
            [&] {
                if (program_->waitForExit(0ms)) return true;
                found = findShowing(name, ofKind);
                return static_cast<bool>(found);
            },
            limit, 200ms);
        requireProgram(message, "\"" + name + "\"");
        if (!found) fail(message, "a showing \"" + name + "\"", showingLabels(program_->pid()));
        return found;
    }

    // Clicks a control and waits until it has the keyboard focus.
    void focusControl(const std::string& name) {
        Accessible field = control(name, "sign-in: no \"" + name + "\" field");
        const bool focused = waitFor(
            [&] {
                if (hasState(field.get(), ATSPI_STATE_FOCUSED)) return true;
                user_->click(field.get());
                return waitFor([&] { return hasState(field.get(), ATSPI_STATE_FOCUSED); }, 2s,
                               50ms);
            },
            20s, 0ms);
        if (!focused) {
            fail("sign-in: \"" + name + "\" takes no focus", "the field focused after a click",
                 "the field without focus; window in front of process " +
                     std::to_string(user_->frontProcess()));
        }
    }

    void pressButton(const std::string& key, Kind kind) {
        Accessible button = control(key, "sign-in: no \"" + key + "\" button", 30s, kind);
        const bool enabled =
            waitFor([&] { return hasState(button.get(), ATSPI_STATE_ENABLED); }, 10s, 50ms);
        if (!enabled || !user_->click(button.get())) {
            fail("sign-in: \"" + key + "\" cannot be pressed", "an enabled button on screen",
                 showingLabels(program_->pid()));
        }
    }

    // Does a control's first accessibility action, as a screen reader's user would, without
    // the pointer.
    void actOn(const std::string& key, Kind kind) {
        Accessible control = this->control(key, "sign-in: no \"" + key + "\" control", 30s, kind);
        act(control.get(), "sign-in: \"" + key + "\"");
    }

    // Does the first accessibility action of `control` (its press, toggle or pick); `what`
    // names it in a failure.
    static void act(AtspiAccessible* control, const std::string& what) {
        AtspiAction* action = atspi_accessible_get_action_iface(control);
        GError* error = nullptr;
        const bool done = action != nullptr && atspi_action_get_n_actions(action, &error) > 0 &&
                          atspi_action_do_action(action, 0, &error);
        const std::string why = error != nullptr ? error->message : "no action";
        if (error != nullptr) g_error_free(error);
        if (action != nullptr) g_object_unref(action);
        if (!done) fail(what + " has no action", "an accessibility action", why);
    }

    void signInStage() {
        beginStage("sign-in");
        control("signin.email", "sign-in: no \"signin.email\" field");
        email_ = "e2e-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) +
                 "@example.com";

        // Sign up: the second mode, chosen through its accessibility action alone, both fields
        // typed, the primary button.
        actOn("signin.mode.signup", Kind::choice);
        control("signin.button.signup", "sign-in: the form stays in sign-in mode", 10s,
                Kind::action);
        focusControl("signin.email");
        user_->type(email_);
        focusControl("signin.password");
        user_->type(kPassword);
        Accessible email = control("signin.email", "sign-in: no \"signin.email\" field");
        Accessible password = control("signin.password", "sign-in: no \"signin.password\" field");
        std::string typed;
        const bool filled = waitFor(
            [&] {
                typed = textOf(email.get());
                return typed == email_ && characterCount(password.get()) ==
                                              static_cast<int>(std::string(kPassword).size());
            },
            10s);
        if (!filled) {
            fail("sign-in: the typed text did not arrive", "the e-mail and password in the form",
                 "e-mail field '" + typed + "', password of " +
                     std::to_string(characterCount(password.get())) + " characters");
        }
        pressButton("signin.button.signup", Kind::action);
        // A made account turns the form back to signing in, the fields kept.
        control("signin.button.signin", "sign-in: sign-up did not finish", 60s, Kind::action);

        // Sign in: Return in the password field.
        focusControl("signin.password");
        user_->tap(XK_Return);
        control("main.sections", "sign-in: the main window shows no sections after signing in",
                60s);
        endStage();
    }

    void fieldStage() {
        beginStage("field");
        window_ =
            desktop_->start(fieldWindow_.string(), {}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"});
        if (window_->readLine(30s) != std::optional<std::string>("ready")) {
            fail("field: the field window did not start", "\"ready\" from the field window",
                 window_->waitForExit(0ms) ? "it ended" : "nothing");
        }
        const std::string clip = "clip text/plain " + hexEncode(kClipboardText) + " image/png " +
                                 std::string(kClipboardImageHex);
        if (windowCommand(clip) != "ok") {
            fail("field: the field window took no clipboard", "\"ok\"", "another answer");
        }
        // The clipboard is the window's before anything else happens.
        std::optional<std::string> image;
        if (!waitFor(
                [&] {
                    image = clipboard("image/png");
                    return image == fromHex(kClipboardImageHex);
                },
                20s, 200ms)) {
            fail("field: the clipboard does not hold the window's image", "the PNG as given",
                 describeBytes(image));
        }
        focusField();
        endStage();
    }

    // The line field of the field window focused and in front.
    void focusField() {
        windowCommand("focus line");
        std::string seen;
        const bool focused = waitFor(
            [&] {
                const bool own = windowCommand("focused line") == "yes";
                const pid_t front = user_->frontProcess();
                Accessible line = showingControl(window_->pid(), "line");
                const bool announced = line && hasState(line.get(), ATSPI_STATE_FOCUSED);
                seen = std::string("window says ") + (own ? "focused" : "not focused") +
                       ", front process " + std::to_string(front) + ", accessible " +
                       (announced ? "focused" : "not focused");
                if (!own || front != window_->pid()) windowCommand("focus line");
                return own && front == window_->pid() && announced;
            },
            30s, 200ms);
        if (!focused)
            fail("field: the field takes no focus", "the line field focused in front", seen);
    }

    std::string windowCommand(const std::string& line) {
        if (!window_->writeStdin(line + "\n")) fail("field: the field window is gone", line, "");
        const std::optional<std::string> answer = window_->readLine(30s);
        if (!answer) fail("field: the field window does not answer", line, "nothing");
        return *answer;
    }

    std::optional<std::string> clipboard(const std::string& format) {
        return runQuietly(*desktop_, {"xclip", "-selection", "clipboard", "-o", "-t", format});
    }

    // The program's capture streams on "virtmic", by reading the sound server's lists.
    bool captureOnMicrophone(std::string& seen) {
        const std::optional<std::string> sources =
            runQuietlyOnMicrophone({"pactl", "list", "short", "sources"});
        const std::optional<std::string> outputs =
            runQuietlyOnMicrophone({"pactl", "list", "source-outputs"});
        if (!sources || !outputs) {
            seen = "pactl failed";
            return false;
        }
        std::string microphone;
        std::istringstream sourceLines(*sources);
        for (std::string line; std::getline(sourceLines, line);) {
            std::istringstream fields(line);
            std::string index, name;
            if (fields >> index >> name && name == "virtmic") microphone = index;
        }
        if (microphone.empty()) {
            seen = "no source \"virtmic\"";
            return false;
        }
        // Blocks of "Source Output #N" with "Source: I" and "application.process.id = "P"".
        std::vector<std::pair<std::string, std::string>> streams;
        std::istringstream lines(*outputs);
        for (std::string line; std::getline(lines, line);) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string::npos) continue;
            line = line.substr(start);
            if (line.starts_with("Source Output #")) streams.emplace_back();
            if (streams.empty()) continue;
            if (line.starts_with("Source: ")) streams.back().first = line.substr(8);
            if (line.starts_with("application.process.id = \"")) {
                streams.back().second = line.substr(26, line.size() - 27);
            }
        }
        seen = std::to_string(streams.size()) + " capture streams:";
        for (const auto& [source, process] : streams) {
            seen += " (source " + source + ", process " + process + ")";
            if (source == microphone && process == std::to_string(program_->pid())) return true;
        }
        return false;
    }

    std::optional<std::string> runQuietlyOnMicrophone(const std::vector<std::string>& command) {
        try {
            return microphone_->capture(command);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    void holdStage() {
        beginStage("hold");
        holdAndPlay({"--raw", "--format=s16le", "--rate=16000", "--channels=1", kRecording});
        endStage();
    }

    // Holds the hold key until the program captures, plays a recording into the microphone
    // (paplay's `format` arguments, then the file) and lets go.
    void holdAndPlay(const std::vector<std::string>& recording) {
        // The default hold key: the right Super key. A press that lands while the account is
        // still opening starts nothing; the user lets go and presses again.
        std::string seen;
        // Only a held key may open the microphone.
        if (captureOnMicrophone(seen)) {
            fail("hold: the program captures before the key is held",
                 "no capture stream of the program", seen);
        }
        bool capturing = false;
        for (int press = 1; press <= 3 && !capturing; ++press) {
            user_->key(XK_Super_R, true);
            holding_ = true;
            capturing = waitFor([&] { return captureOnMicrophone(seen); }, 10s, 100ms);
            if (!capturing) {
                user_->key(XK_Super_R, false);
                holding_ = false;
                seen += " after press " + std::to_string(press);
                std::this_thread::sleep_for(500ms);
            }
        }
        if (!capturing) {
            requireProgram("hold: the program ended", "a capture stream on virtmic");
            fail("hold: no capture stream on virtmic",
                 "a capture stream of process " + std::to_string(program_->pid()) + " on virtmic",
                 seen);
        }
        // The recording, paced in real time as a speaker would say it.
        std::vector<std::string> play{"paplay", "--device=spk"};
        play.insert(play.end(), recording.begin(), recording.end());
        try {
            microphone_->run(play);
        } catch (const std::exception& failure) {
            fail("hold: the recording did not play", "paplay to play into \"spk\"", failure.what());
        }
        // The sound server hands the last of it to the stream a moment after paplay ends.
        std::this_thread::sleep_for(400ms);
        user_->key(XK_Super_R, false);
        holding_ = false;
    }

    // The spoken words as the service writes them: a closing full stop may follow.
    static bool isSpokenText(const std::string& text) {
        return text == kSpoken || text == std::string(kSpoken) + ".";
    }

    void deliveryStage() {
        beginStage("delivery");
        std::string value;
        const bool delivered = waitFor(
            [&] {
                if (program_->waitForExit(0ms)) return true;
                const std::string state = windowCommand("get line");
                value = fromHex(state.substr(0, state.find(' ')));
                return isSpokenText(value);
            },
            60s, 200ms);
        requireProgram("delivery: the program ended", std::string("'") + kSpoken + "'");
        if (!delivered) {
            fail("delivery: field holds '" + value + "'",
                 std::string("'") + kSpoken + "' in the line field", "'" + value + "'");
        }
        delivered_ = value;
        endStage();
    }

    void clipboardStage() {
        beginStage("clipboard");
        // The program puts the user's clipboard back once the field has fetched the text.
        const std::vector<std::pair<std::string, std::string>> formats{
            {"text/plain", kClipboardText}, {"image/png", fromHex(kClipboardImageHex)}};
        for (const auto& [format, expected] : formats) {
            std::optional<std::string> got;
            const bool back = waitFor(
                [&] {
                    got = clipboard(format);
                    return got == expected;
                },
                20s, 250ms);
            if (!back) {
                fail("clipboard: " + format + " differs", describeBytes(expected),
                     describeBytes(got));
            }
        }
        endStage();
    }

    // The only account of this home: the folder the program made at sign-in.
    fs::path accountFolder(const std::string& stage) const {
        const fs::path accounts = desktop_->home() / "data" / "DovraVoice" / "accounts";
        std::vector<fs::path> folders;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(accounts, error)) {
            if (entry.is_directory()) folders.push_back(entry.path());
        }
        if (folders.size() != 1) {
            fail(stage + ": no account folder", "one folder in " + accounts.string(),
                 std::to_string(folders.size()) + " folders");
        }
        return folders.front();
    }

    void historyStage() {
        beginStage("history");
        const fs::path folder = accountFolder("history");
        // The account's key, read from the Secret Service where the program keeps it (never
        // made here: a missing key is the program's fault to report).
        KeychainSecretStore secrets("com.ostrel.voice");
        std::shared_ptr<SecureBox> box;
        try {
            const std::optional<Bytes> key = secrets.read(DovraSession::storageKeyName);
            if (!key) {
                fail("history: the account has no key", "the key in the Secret Service",
                     "no item \"" + std::string(DovraSession::storageKeyName) + "\"");
            }
            box = std::make_shared<SecureBox>(*key);
        } catch (const StageFailure&) {
            throw;
        } catch (const std::exception& failure) {
            fail("history: the account's key cannot be read", "the key in the Secret Service",
                 failure.what());
        }
        std::string newest = "none";
        const bool found = waitFor(
            [&] {
                HistoryStore history(folder, box);
                if (history.isUnreadable()) newest = "none (the history cannot be opened)";
                const std::vector<HistoryEntry> entries = history.entries();
                if (!entries.empty()) newest = entries.front().text;
                return std::any_of(entries.begin(), entries.end(), [&](const HistoryEntry& entry) {
                    return entry.source == "dictation" && entry.text == delivered_;
                });
            },
            20s, 250ms);
        if (!found) {
            fail("history: no such entry (newest: '" + newest + "')",
                 "a \"dictation\" entry '" + delivered_ + "'", "newest '" + newest + "'");
        }
        endStage();
    }

    // The program's main window in front, as a click on its taskbar entry brings it.
    void bringProgramToFront(const std::string& stage) {
        const pid_t program = program_->pid();
        const bool front = waitFor(
            [&] {
                if (user_->frontProcess() == program) return true;
                user_->activate(program);
                return waitFor([&] { return user_->frontProcess() == program; }, 2s, 50ms);
            },
            20s, 0ms);
        if (!front) {
            fail(stage + ": the main window does not come to the front",
                 "process " + std::to_string(program) + " in front",
                 "process " + std::to_string(user_->frontProcess()));
        }
    }

    // The main window's history section: its row of the delivered text, whose copy button
    // puts the text on the clipboard for any other client.
    void historyScreenStage() {
        beginStage("history screen");
        const pid_t program = program_->pid();
        bringProgramToFront("history screen");
        Accessible sections = control("main.sections", "history screen: no \"main.sections\" list");
        const std::string title = l10n::text("window.history", l10n::kAppDefaultTable);
        Accessible historyRow = showingDescendant(sections.get(), title);
        if (!historyRow) {
            fail("history screen: no history row", "a row \"" + title + "\" in \"main.sections\"",
                 showingLabels(program));
        }
        // The list's rows are named after their texts.
        const std::string rowName = delivered_.substr(0, 80);
        Accessible entry;
        waitFor(
            [&] {
                if (program_->waitForExit(0ms)) return true;
                entry = showingControl(program, rowName);
                if (entry) return true;
                user_->click(historyRow.get());
                return false;
            },
            30s, 500ms);
        requireProgram("history screen: the program ended", "the history list");
        if (!entry) {
            fail("history screen: no row of '" + delivered_ + "'",
                 "a showing row named '" + rowName + "'", showingLabels(program));
        }
        const std::string copyName = l10n::text("action.copy", l10n::kAppDefaultTable);
        Accessible copy = showingDescendant(entry.get(), copyName);
        if (!copy || !user_->click(copy.get())) {
            fail("history screen: the row has no copy button", "a showing \"" + copyName + "\"",
                 "none in the row");
        }
        std::optional<std::string> got;
        const bool copied = waitFor(
            [&] {
                got = clipboard("text/plain");
                return got == delivered_;
            },
            20s, 250ms);
        if (!copied) {
            fail("history screen: the clipboard holds " + describeBytes(got),
                 "'" + delivered_ + "' on the clipboard", describeBytes(got));
        }
        endStage();
    }

    // ---- every screen as assistive technology reads it ----

    // Every section of the main window, the screens its home opens, every page of the settings
    // list, a recording's detail with its tabs, the program's menu and the selection card with
    // its language picker, each opened through accessibility actions (but for a recording's
    // row, whose action only selects it and which a click opens, and the card, which only its
    // key opens), read from here as a screen reader reads them: each showing object a user
    // presses, toggles, picks or types into must carry a name. The usage period and a settings
    // switch are driven by their actions alone and read back. The stage visits every page
    // before it fails, and then names every nameless object with its pages.
    void accessibilityStage() {
        beginStage("accessibility");
        bringProgramToFront("accessibility");
        backName_ = l10n::text("action.back", l10n::kAppDefaultTable);
        Accessible sections = control("main.sections", "accessibility: no \"main.sections\" list");
        std::vector<std::string> rows;
        // A row without a name cannot be told from the others; the page's reading reports it.
        forEachChild(sections.get(), [&](AtspiAccessible* row) {
            if (roleOf(row) == ATSPI_ROLE_LIST_ITEM && !nameOf(row).empty()) {
                rows.push_back(nameOf(row));
            }
        });
        if (rows.size() < 5) {
            fail("accessibility: the sections list is short", "a row of each of the five sections",
                 std::to_string(rows.size()) + " rows");
        }
        for (const std::string& row : rows) {
            openSection(sections.get(), row);
            readPage(row);
            if (row == veltan("mac.home")) homePages();
            if (row == veltan("rec.title")) recordingDetail();
            if (row == l10n::text("window.settings", l10n::kAppDefaultTable)) settingsPages();
        }
        programMenu();
        selectionCard();
        std::cout << "e2e: " << pagesRead_ << " pages read, " << namedSeen_ << " named controls"
                  << std::endl;
        if (!nameless_.empty()) {
            fail("accessibility: showing controls without a name: " +
                     std::to_string(nameless_.size()),
                 "every showing control named", namelessList());
        }
        endStage();
    }

    // Each nameless control once: its role, its parents from the nearest to the window, and
    // the pages it showed on.
    std::string namelessList() const {
        std::string list;
        for (const Nameless& each : nameless_) {
            list += "\n    " + each.role + " in " + each.chain + "\n      on";
            for (const std::string& page : each.pages) list += " '" + page + "'";
        }
        return list;
    }

    static std::string veltan(const std::string& key) { return l10n::text(key, l10n::kAppTable); }

    // Selects a row of the sidebar through its accessibility action and waits for its screen.
    void openSection(AtspiAccessible* sections, const std::string& name) {
        Accessible row = showingDescendant(sections, name);
        if (!row) fail("accessibility: no row \"" + name + "\"", "a showing row", "none");
        // The row's action toggles its selection: a chosen row is left as it is.
        if (!hasState(row.get(), ATSPI_STATE_SELECTED)) act(row.get(), "the row \"" + name + "\"");
        std::string title;
        const bool shown = waitFor(
            [&] {
                if (program_->waitForExit(0ms)) return true;
                const TitleBar bar = titleBar();
                title = bar.title;
                return !bar.pushed && title == name;
            },
            30s, 100ms);
        requireProgram("accessibility: the program ended", "the section \"" + name + "\"");
        if (!shown) {
            fail("accessibility: the section \"" + name + "\" does not show",
                 "the window's title bar reading \"" + name + "\"", "'" + title + "'");
        }
    }

    // What the main window's title bar reads: the shown screen's title, and whether a screen
    // is pushed (its back button shows).
    struct TitleBar {
        std::string title;
        bool pushed = false;
    };
    TitleBar titleBar() {
        Accessible window = mainWindow();
        if (!window) return {};
        // The back button is in the bar whether it shows or not.
        Accessible back;
        walk(window.get(), [&](AtspiAccessible* node) {
            if (nameOf(node) != backName_ || roleOf(node) != ATSPI_ROLE_PUSH_BUTTON) return false;
            back.reset(node);
            return true;
        });
        if (!back) return {};
        TitleBar bar{"", hasState(back.get(), ATSPI_STATE_SHOWING)};
        GError* error = nullptr;
        Accessible parent(atspi_accessible_get_parent(back.get(), &error));
        g_clear_error(&error);
        if (parent) {
            forEachChild(parent.get(), [&](AtspiAccessible* child) {
                if (bar.title.empty() && roleOf(child) == ATSPI_ROLE_LABEL &&
                    hasState(child, ATSPI_STATE_SHOWING)) {
                    bar.title = nameOf(child);
                }
            });
        }
        return bar;
    }

    // The program's largest showing window: the main window.
    Accessible mainWindow() {
        Accessible application = applicationOf(program_->pid());
        if (!application) return nullptr;
        Accessible found;
        long largest = 0;
        forEachChild(application.get(), [&](AtspiAccessible* window) {
            if (!hasState(window, ATSPI_STATE_SHOWING)) return;
            const long area = areaOf(window);
            if (area > largest) {
                largest = area;
                found.reset(static_cast<AtspiAccessible*>(g_object_ref(window)));
            }
        });
        return found;
    }

    static long areaOf(AtspiAccessible* node) {
        AtspiComponent* component = atspi_accessible_get_component_iface(node);
        if (component == nullptr) return 0;
        GError* error = nullptr;
        AtspiRect* box = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
        g_clear_error(&error);
        g_object_unref(component);
        if (box == nullptr) return 0;
        const long area = static_cast<long>(box->width) * box->height;
        g_free(box);
        return area;
    }

    // The first showing object of the program for which `wanted` holds, looked for among
    // showing objects only: hidden screens and closed lists are not walked.
    Accessible findShowing(const std::function<bool(AtspiAccessible*)>& wanted) {
        Accessible application = applicationOf(program_->pid());
        Accessible found;
        std::function<void(AtspiAccessible*, int)> search = [&](AtspiAccessible* node, int depth) {
            GError* error = nullptr;
            const gint count = atspi_accessible_get_child_count(node, &error);
            g_clear_error(&error);
            for (gint i = 0; i < count && !found && depth < 40; ++i) {
                Accessible child(atspi_accessible_get_child_at_index(node, i, &error));
                g_clear_error(&error);
                if (!child || !hasState(child.get(), ATSPI_STATE_SHOWING)) continue;
                if (wanted(child.get())) {
                    found = std::move(child);
                } else {
                    search(child.get(), depth + 1);
                }
            }
        };
        if (application) search(application.get(), 0);
        return found;
    }

    Accessible findShowing(const std::string& name,
                           const std::function<bool(AtspiAccessible*)>& also = {}) {
        return findShowing(
            [&](AtspiAccessible* node) { return nameOf(node) == name && (!also || also(node)); });
    }

    static void forEachChild(AtspiAccessible* node,
                             const std::function<void(AtspiAccessible*)>& visit) {
        GError* error = nullptr;
        const gint count = atspi_accessible_get_child_count(node, &error);
        g_clear_error(&error);
        for (gint i = 0; i < count; ++i) {
            Accessible child(atspi_accessible_get_child_at_index(node, i, &error));
            g_clear_error(&error);
            if (child) visit(child.get());
        }
    }

    // Pushes a screen with the accessibility action of the showing control `name` and waits
    // until the title bar shows it with its back button; answers its title.
    std::string openPushed(const std::string& name, Kind kind = Kind::any) {
        Accessible trigger = controlNamed(name, "accessibility: no \"" + name + "\"", 30s, kind);
        act(trigger.get(), "\"" + name + "\"");
        return awaitPushed(name);
    }

    std::string awaitPushed(const std::string& from) {
        TitleBar bar;
        const bool shown = waitFor(
            [&] {
                if (program_->waitForExit(0ms)) return true;
                bar = titleBar();
                return bar.pushed;
            },
            30s, 100ms);
        requireProgram("accessibility: the program ended", "the screen of \"" + from + "\"");
        if (!shown) {
            fail("accessibility: \"" + from + "\" opens no screen",
                 "a back button in the title bar", showingLabels(program_->pid()));
        }
        return bar.title.empty() ? "untitled screen of " + from : bar.title;
    }

    // Back to the screen below through the back button's action.
    void goBack(const std::string& from) {
        Accessible back = controlNamed(backName_, "accessibility: no way back from " + from);
        act(back.get(), "the back button");
        const bool gone = waitFor([&] { return !titleBar().pushed; }, 30s, 100ms);
        if (!gone) fail("accessibility: back from " + from + " stays", "no back button", "one");
    }

    // The home's links: the keyboard shortcuts, the how-to guide and the usage screen, where a
    // period is chosen through its segment's action alone.
    void homePages() {
        for (const std::string& link :
             {veltan("mac.shortcuts.title"), l10n::text("help.howto", l10n::kAppDefaultTable),
              veltan("usage.open")}) {
            const std::string title = openPushed(link, Kind::action);
            readPage(title);
            if (link == veltan("usage.open")) usagePeriod();
            goBack(title);
        }
    }

    // A period not shown yet, chosen by its segment's action: the segment reads as chosen and
    // the screen's title names that period.
    void usagePeriod() {
        const UsageView view = UsageView::year;
        const std::string name = usagePeriodLabel(view);
        Accessible segment =
            controlNamed(name, "usage: no \"" + name + "\" segment", 30s, Kind::choice);
        if (hasState(segment.get(), ATSPI_STATE_CHECKED)) {
            fail("usage: the screen opens on \"" + name + "\"", "another period first", "it");
        }
        const TimeZone zone = TimeZone::current();
        const LocalDay today =
            LocalDay::of(Date::fromSystem(std::chrono::system_clock::now()), zone);
        const std::string title = usagePeriodTitle(view, today);
        act(segment.get(), "the segment \"" + name + "\"");
        const bool chosen = waitFor(
            [&] {
                return hasState(segment.get(), ATSPI_STATE_CHECKED) &&
                       static_cast<bool>(findShowing(title));
            },
            20s, 100ms);
        if (!chosen) {
            fail("usage: \"" + name + "\" through its action shows no year",
                 "the segment checked and a showing \"" + title + "\"",
                 std::string("the segment ") +
                     (hasState(segment.get(), ATSPI_STATE_CHECKED) ? "checked" : "not checked") +
                     ", no \"" + title + "\" showing");
        }
        readPage(veltan("usage.title") + " by " + name);
    }

    // Each page the settings list opens inside the window; the help centre and the contact
    // row open web pages and stay out. On the more settings page the switch keeping the audio
    // of dictations is turned on and off again through its action alone.
    void settingsPages() {
        const std::vector<std::string> pages{
            veltan("settings.more"),
            veltan("profile.title"),
            l10n::text("settings.language", l10n::kAppDefaultTable),
            veltan("settings.personal_dictionary"),
            veltan("text.title"),
            veltan("sync.title")};
        for (const std::string& page : pages) {
            const std::string title = openPushed(page, Kind::action);
            readPage(title);
            if (page == veltan("settings.more")) audioSwitch();
            goBack(title);
        }
    }

    // The switch's state over AT-SPI and its effect, the account's flag file, agree after each
    // action.
    void audioSwitch() {
        const std::string name = veltan("settings.dictation_audio");
        Accessible box =
            controlNamed(name, "settings: no \"" + name + "\" switch", 30s, Kind::choice);
        const fs::path flag = accountFolder("settings") / HistoryStore::audioFolderName /
                              DictationAudioArchive::flagFileName;
        const bool was = hasState(box.get(), ATSPI_STATE_CHECKED);
        for (const bool wanted : {!was, was}) {
            act(box.get(), "the switch \"" + name + "\"");
            bool checked = false;
            bool kept = false;
            const bool done = waitFor(
                [&] {
                    checked = hasState(box.get(), ATSPI_STATE_CHECKED);
                    kept = fs::exists(flag);
                    return checked == wanted && kept == wanted;
                },
                20s, 100ms);
            if (!done) {
                fail("settings: the switch's action did not turn it " +
                         std::string(wanted ? "on" : "off"),
                     std::string("the switch ") + (wanted ? "checked" : "clear") + " and " +
                         flag.string() + (wanted ? " written" : " gone"),
                     std::string("the switch ") + (checked ? "checked" : "clear") + ", the flag " +
                         (kept ? "there" : "absent"));
            }
        }
    }

    // A recording made through the section's own road: record, the "go forward" recording
    // played into the microphone, stop; its row (opened by a click: a row's accessibility
    // action only selects it) shows its detail.
    void recordingDetail() {
        Accessible record =
            controlNamed(veltan("rec.record"), "recordings: no record button", 30s, Kind::action);
        if (!waitFor([&] { return hasState(record.get(), ATSPI_STATE_ENABLED); }, 30s, 100ms)) {
            fail("recordings: the record button stays disabled", "it enabled", "disabled");
        }
        act(record.get(), "the record button");
        std::string seen;
        if (!waitFor([&] { return captureOnMicrophone(seen); }, 20s, 100ms)) {
            fail("recordings: recording captures nothing", "a capture stream on virtmic", seen);
        }
        try {
            microphone_->run({"paplay", "--device=spk", "--raw", "--format=s16le", "--rate=16000",
                              "--channels=1", kRecording});
        } catch (const std::exception& failure) {
            fail("recordings: the recording did not play", "paplay into \"spk\"", failure.what());
        }
        const std::string stopName = veltan("rec.stop");
        act(controlNamed(stopName, "recordings: no stop button", 10s, Kind::action).get(),
            "the stop button");
        // Saved and processed: a row in the list and no running step (whose button is "Stop").
        // The list is laid out anew as the recording's steps end, so its row is read afresh
        // for each click.
        auto firstRow = [&] {
            Accessible row;
            Accessible list = findShowing(veltan("rec.title"), [](AtspiAccessible* node) {
                return roleOf(node) == ATSPI_ROLE_LIST;
            });
            if (!list) return row;
            forEachChild(list.get(), [&](AtspiAccessible* child) {
                if (!row && roleOf(child) == ATSPI_ROLE_LIST_ITEM &&
                    hasState(child, ATSPI_STATE_SHOWING) && areaOf(child) > 0) {
                    row.reset(static_cast<AtspiAccessible*>(g_object_ref(child)));
                }
            });
            return row;
        };
        const bool listed = waitFor(
            [&] {
                if (program_->waitForExit(0ms)) return true;
                return firstRow() && !findShowing(stopName);
            },
            120s, 250ms);
        requireProgram("recordings: the program ended", "the recording's row");
        if (!listed) {
            fail("recordings: the recording was not saved and processed",
                 "a row and no running step", showingLabels(program_->pid()));
        }
        bringProgramToFront("recordings");
        const bool clicked = waitFor(
            [&] {
                Accessible row = firstRow();
                if (!row || !user_->click(row.get())) return false;
                return waitFor([&] { return titleBar().pushed; }, 3s, 100ms);
            },
            30s, 100ms);
        if (!clicked) {
            fail("recordings: a click on the row opens no detail", "the detail's back button",
                 showingLabels(program_->pid()));
        }
        const std::string title = awaitPushed("the recording's row");
        readPage(veltan("rec.title") + " - " + title);
        // The detail's other tabs, each chosen through its segment's action.
        for (const char* key : {"rec.tab.minutes", "rec.tab.original"}) {
            const std::string tab = veltan(key);
            Accessible segment =
                controlNamed(tab, "recordings: no tab \"" + tab + "\"", 10s, Kind::choice);
            act(segment.get(), "the tab \"" + tab + "\"");
            if (!waitFor([&] { return hasState(segment.get(), ATSPI_STATE_CHECKED); }, 10s,
                         100ms)) {
                fail("recordings: the tab \"" + tab + "\" is not chosen by its action",
                     "the segment checked", "not checked");
            }
            readPage(veltan("rec.title") + " - " + title + " - " + tab);
        }
        goBack(title);
    }

    // The program's menu, opened from the main window's menu bar by the entry's action and
    // closed by it again.
    void programMenu() {
        const std::string name = l10n::text("app.name", l10n::kAppDefaultTable);
        auto isItem = [](AtspiAccessible* node) { return roleOf(node) == ATSPI_ROLE_MENU_ITEM; };
        Accessible entry = findShowing(name, isItem);
        if (!entry) {
            fail("menu: no \"" + name + "\" in the menu bar", "a showing menu item",
                 showingLabels(program_->pid()));
        }
        const std::string quit = l10n::text("menu.quit", l10n::kAppDefaultTable);
        act(entry.get(), "the menu bar's \"" + name + "\"");
        if (!waitFor([&] { return static_cast<bool>(findShowing(quit, isItem)); }, 20s, 100ms)) {
            fail("menu: the menu bar's entry opens no menu", "a showing \"" + quit + "\"", "none");
        }
        readPage(name + " menu");
        act(entry.get(), "the menu bar's \"" + name + "\"");
        if (!waitFor([&] { return !findShowing(quit, isItem); }, 20s, 100ms)) {
            fail("menu: the menu bar's entry leaves its menu open", "the menu closed", "open");
        }
    }

    // The selection card over the field window's selected text, opened by the translate key
    // (Ctrl+Alt+Shift+T), read once the answer shows, closed by its button's action.
    void selectionCard() {
        const std::string text = "Good morning, the weather is fine today";
        if (windowCommand("set line " + hexEncode(text)) != "ok" ||
            windowCommand("select line 0 " + std::to_string(text.size())) != "ok") {
            fail("selection card: the field window selects nothing", "\"ok\"", "another answer");
        }
        focusField();
        const std::string closeName = veltan("desktop.close");
        auto isButton = [](AtspiAccessible* node) {
            return roleOf(node) == ATSPI_ROLE_PUSH_BUTTON;
        };
        if (findShowing(closeName, isButton)) {
            fail("selection card: a \"" + closeName + "\" button shows before the card", "none",
                 "one");
        }
        Accessible close;
        const bool open = waitFor(
            [&] {
                if (program_->waitForExit(0ms)) return true;
                for (const KeySym held : {XK_Control_L, XK_Alt_L, XK_Shift_L})
                    user_->key(held, true);
                user_->tap(XK_t);
                for (const KeySym held : {XK_Shift_L, XK_Alt_L, XK_Control_L})
                    user_->key(held, false);
                return waitFor(
                    [&] {
                        close = findShowing(closeName, isButton);
                        return static_cast<bool>(close);
                    },
                    15s, 100ms);
            },
            45s, 0ms);
        requireProgram("selection card: the program ended", "the card");
        if (!open) {
            fail("selection card: the translate key opens no card with an answer",
                 "a showing \"" + closeName + "\" button", showingLabels(program_->pid()));
        }
        readPage("selection card");
        // The card's language picker, opened by its chip's action and left by its cancel.
        const std::string target = veltan("selection.target");
        Accessible chip = findShowing(
            [&](AtspiAccessible* node) { return nameOf(node).starts_with(target + ": "); });
        if (!chip) fail("selection card: no language chip", "\"" + target + ": …\"", "none");
        act(chip.get(), "the card's language chip");
        const std::string cancelName = l10n::text("action.cancel", l10n::kAppDefaultTable);
        Accessible cancel =
            controlNamed(cancelName, "selection card: no picker", 20s, Kind::action);
        readPage("selection card - " + target);
        act(cancel.get(), "the picker's cancel button");
        if (!waitFor([&] { return !findShowing(cancelName); }, 20s, 100ms)) {
            fail("selection card: the picker's cancel leaves it open", "the picker gone",
                 "it showing");
        }
        close = controlNamed(closeName, "selection card: the card went with its picker", 10s,
                             Kind::action);
        act(close.get(), "the card's close button");
        if (!waitFor([&] { return !findShowing(closeName); }, 20s, 100ms)) {
            fail("selection card: its close button's action leaves it open", "the card gone",
                 "it showing");
        }
    }

    // One page: every showing window of the program read for nameless controls, and a
    // screenshot of the screen.
    void readPage(const std::string& page) {
        Accessible application = applicationOf(program_->pid());
        if (!application)
            fail("accessibility: the program left the bus", "its application", "none");
        int named = 0;
        forEachChild(application.get(), [&](AtspiAccessible* window) {
            if (!hasState(window, ATSPI_STATE_SHOWING)) return;
            std::vector<std::string> chain{describe(window)};
            readNames(window, page, chain, named, 0);
        });
        ++pagesRead_;
        namedSeen_ += named;
        std::cout << "e2e:   " << page << ": " << named << " named controls ("
                  << secondsSince(stageStart_) << " s)" << std::endl;
        if (named == 0) fail("accessibility: nothing to read on " + page, "named controls", "none");
        screenshot(page);
    }

    // The roles of objects a user presses, toggles, picks or types into.
    static bool needsName(AtspiRole role) {
        switch (role) {
            case ATSPI_ROLE_PUSH_BUTTON:
            case ATSPI_ROLE_TOGGLE_BUTTON:
            case ATSPI_ROLE_CHECK_BOX:
            case ATSPI_ROLE_RADIO_BUTTON:
            case ATSPI_ROLE_COMBO_BOX:
            case ATSPI_ROLE_TEXT:
            case ATSPI_ROLE_ENTRY:
            case ATSPI_ROLE_PASSWORD_TEXT:
            case ATSPI_ROLE_LIST_ITEM:
            case ATSPI_ROLE_PAGE_TAB:
            case ATSPI_ROLE_SLIDER:
            case ATSPI_ROLE_MENU_ITEM:
            case ATSPI_ROLE_CHECK_MENU_ITEM:
            case ATSPI_ROLE_RADIO_MENU_ITEM:
                return true;
            default:
                return false;
        }
    }

    // The names of the objects `node` is labelled by, joined; empty when none has a name.
    static std::string labelOf(AtspiAccessible* node) {
        GError* error = nullptr;
        GArray* relations = atspi_accessible_get_relation_set(node, &error);
        g_clear_error(&error);
        std::string label;
        for (guint i = 0; relations != nullptr && i < relations->len; ++i) {
            AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
            if (atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY) {
                for (gint t = 0; t < atspi_relation_get_n_targets(relation); ++t) {
                    Accessible target(atspi_relation_get_target(relation, t));
                    if (target) label += nameOf(target.get());
                }
            }
            g_object_unref(relation);
        }
        if (relations != nullptr) g_array_free(relations, TRUE);
        return label;
    }

    static std::string roleName(AtspiAccessible* node) {
        GError* error = nullptr;
        gchar* name = atspi_accessible_get_role_name(node, &error);
        g_clear_error(&error);
        std::string result = name != nullptr ? name : "?";
        g_free(name);
        return result;
    }

    static std::string describe(AtspiAccessible* node) {
        const std::string name = nameOf(node);
        return roleName(node) + (name.empty() ? "" : " '" + name.substr(0, 40) + "'");
    }

    // Depth first through the showing objects only: a hidden one hides its children.
    void readNames(AtspiAccessible* node, const std::string& page, std::vector<std::string>& chain,
                   int& named, int depth) {
        if (depth > 40) return;
        forEachChild(node, [&](AtspiAccessible* child) {
            if (!hasState(child, ATSPI_STATE_SHOWING)) return;
            const AtspiRole role = roleOf(child);
            if (needsName(role)) {
                if (nameOf(child).empty()) {
                    noteNameless(roleName(child), chain, page);
                } else if (role == ATSPI_ROLE_COMBO_BOX && labelOf(child).empty()) {
                    // On this desktop a combo box's name is its value; what it sets is told
                    // by the label it is labelled by.
                    noteNameless(roleName(child) + " '" + nameOf(child) + "' labelled by nothing",
                                 chain, page);
                } else {
                    ++named;
                }
            }
            chain.push_back(describe(child));
            readNames(child, page, chain, named, depth + 1);
            chain.pop_back();
        });
    }

    void noteNameless(const std::string& role, const std::vector<std::string>& chain,
                      const std::string& page) {
        std::string path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            path += (path.empty() ? "" : " < ") + *it;
        }
        for (Nameless& each : nameless_) {
            if (each.role == role && each.chain == path) {
                if (each.pages.back() != page) each.pages.push_back(page);
                return;
            }
        }
        nameless_.push_back({role, path, {page}});
    }

    // The whole screen as "<page>.png" in the output folder, for a person to look at.
    void screenshot(const std::string& page) {
        std::string stem;
        for (const char c : page) {
            const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0;
            if (plain)
                stem += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            else if (!stem.empty() && stem.back() != '-')
                stem += '-';
        }
        std::error_code error;
        fs::create_directories(output_, error);
        runQuietly(*desktop_, {"import", "-window", "root",
                               (output_ / ((pagesRead_ < 10 ? "0" : "") +
                                           std::to_string(pagesRead_) + "-" + stem + ".png"))
                                   .string()});
    }

    // Recordings through the road a user takes against the same recordings heard whole by the
    // same recogniser: the LibriVox clips, the "go forward" recording and all the clips one
    // after another, long enough to be cut into three parts or more. Over the set the road's
    // word error stays within one point of the whole recordings', and no text ends in a comma.
    void hearingStage() {
        beginStage("hearing");
        struct Recording {
            std::string name;
            std::vector<std::int16_t> samples;
            std::vector<std::string> words;
        };
        std::vector<Recording> recordings;
        Recording all{"all clips", {}, {}};
        for (SpeechClip& clip : libriVoxClips()) {
            all.samples.insert(all.samples.end(), clip.samples.begin(), clip.samples.end());
            all.samples.insert(all.samples.end(), kSpeechSampleRate / 2, 0);
            all.words.insert(all.words.end(), clip.words.begin(), clip.words.end());
            recordings.push_back({clip.id, std::move(clip.samples), std::move(clip.words)});
        }
        if (recordings.empty()) {
            fail("hearing: no LibriVox clips", "pocketsphinx's test recordings", "none installed");
        }
        recordings.push_back({"goforward", rawSamples(kRecording), spokenWords(kSpoken)});
        recordings.push_back(std::move(all));

        std::size_t words = 0, roadErrors = 0, wholeErrors = 0;
        std::vector<std::string> open;
        focusField();
        for (const Recording& recording : recordings) {
            const std::string whole =
                standin::DeviceStandinRecognizer::hearSamples(recording.samples);
            if (whole.empty()) {
                fail("hearing: the recogniser heard nothing of " + recording.name + " whole",
                     "the words of the recording", "no text (is the model laid out?)");
            }
            const std::string road = dictate(recording.name, recording.samples);
            std::cout << "e2e: " << recording.name << " (" << recording.samples.size() / 16000.0
                      << " s)\n  road:  " << road << "\n  whole: " << whole << std::endl;
            words += recording.words.size();
            roadErrors += wordErrors(recording.words, spokenWords(road));
            wholeErrors += wordErrors(recording.words, spokenWords(whole));
            const std::size_t last = road.find_last_not_of(" \t\n");
            if (last != std::string::npos && road[last] == ',') open.push_back(recording.name);
        }
        const double roadRate = static_cast<double>(roadErrors) / static_cast<double>(words);
        const double wholeRate = static_cast<double>(wholeErrors) / static_cast<double>(words);
        std::cout << "e2e: " << words << " words, word error through the road " << roadRate
                  << ", heard whole " << wholeRate << std::endl;
        if (!open.empty()) {
            fail("hearing: a text ends in a comma", "every text closed", open.front());
        }
        if (roadRate > wholeRate + 0.01) {
            fail("hearing: the road hears worse than the whole recording",
                 "word error within one point of " + std::to_string(wholeRate),
                 std::to_string(roadRate));
        }
        endStage();
    }

    // One take of `samples` into the emptied line field; answers what arrived there.
    std::string dictate(const std::string& name, const std::vector<std::int16_t>& samples) {
        std::string seen;
        if (!waitFor([&] { return !captureOnMicrophone(seen); }, 30s)) {
            fail("hearing: the program still captures before " + name,
                 "no capture stream of the program", seen);
        }
        if (windowCommand("set line ") != "ok") {
            fail("hearing: the field cannot be emptied", "\"ok\"", "another answer");
        }
        focusField();
        const fs::path file = desktop_->home() / "recording.raw";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(samples.data()),
                      static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
        }
        holdAndPlay({"--raw", "--format=s16le", "--rate=16000", "--channels=1", file.string()});
        // The text may arrive in pieces: it counts once it has stood still for a second.
        std::string value;
        int still = 0;
        const bool delivered = waitFor(
            [&] {
                if (program_->waitForExit(0ms)) return true;
                const std::string state = windowCommand("get line");
                const std::string now = fromHex(state.substr(0, state.find(' ')));
                still = !now.empty() && now == value ? still + 1 : 0;
                value = now;
                return still >= 5;
            },
            120s, 200ms);
        requireProgram("hearing: the program ended", "the text of " + name);
        if (!delivered) fail("hearing: no text of " + name, "a text in the line field", "none");
        return value;
    }

    // Stops the program, then whatever it started that outlived it (its process group).
    void stopProgram() {
        if (holding_ && user_) {
            user_->key(XK_Super_R, false);
            holding_ = false;
        }
        window_.reset();
        if (!program_) return;
        const pid_t group = program_->pid();
        program_->stop(20s);
        program_.reset();
        stopGroup(group);
    }

    // This process's children in process group `group` (orphans come to it: the desktop makes
    // it their subreaper), each stopped by its pid.
    static void stopGroup(pid_t group) {
        for (int round = 0; round < 10; ++round) {
            std::vector<pid_t> found;
            for (const test::ProcessStat& child : test::childrenOf(::getpid())) {
                if (child.group == group) found.push_back(child.pid);
            }
            if (found.empty()) return;
            for (const pid_t pid : found) {
                ::kill(pid, SIGTERM);
                int status = 0;
                for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
                    std::this_thread::sleep_for(50ms);
                }
                if (::waitpid(pid, &status, WNOHANG) == 0) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                }
            }
        }
    }

    const SteadyClock::time_point started_ = SteadyClock::now();
    fs::path programPath_;
    fs::path fieldWindow_;
    // Where the screenshots of the pages go.
    fs::path output_;
    std::string stage_;
    SteadyClock::time_point stageStart_;
    std::string email_;
    // The text the field received, which the history must hold.
    std::string delivered_;
    bool holding_ = false;
    // What the accessibility stage read: the back button's name, the pages and named controls
    // seen, and each nameless control once with the pages it showed on.
    struct Nameless {
        std::string role;
        std::string chain;
        std::vector<std::string> pages;
    };
    std::string backName_;
    int pagesRead_ = 0;
    int namedSeen_ = 0;
    std::vector<Nameless> nameless_;
    // Declared in the order of starting; stopped the other way round.
    std::unique_ptr<PrivateDesktop> desktop_;
    std::unique_ptr<ChildProcess> keyring_;
    std::unique_ptr<VirtualMicrophone> microphone_;
    std::unique_ptr<User> user_;
    std::unique_ptr<ChildProcess> program_;
    std::unique_ptr<ChildProcess> window_;
};

}  // namespace
}  // namespace dovra::test

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: " << argv[0] << " PROGRAM [OUTPUT]\n"
                  << "  Dictates into another application through PROGRAM (dovra-voice) on a "
                     "private desktop\n  and reads every screen over AT-SPI; screenshots of the "
                     "screens go to OUTPUT\n  (default: e2e-screenshots).\n";
        return 2;
    }
    // A pipe closed by a child that ended must not end the run before it can report.
    std::signal(SIGPIPE, SIG_IGN);
    for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
        std::signal(stop, [](int) { dovra::test::interrupted = 1; });
    }
    const std::filesystem::path program = std::filesystem::absolute(argv[1]);
    const std::filesystem::path output =
        std::filesystem::absolute(argc == 3 ? argv[2] : "e2e-screenshots");
    dovra::test::Run run(program, DOVRA_FIELD_WINDOW, output);
    return run.run();
}
