// The hot-key actions of the app model on a private desktop, against the same steps done bare in
// the same run. The model is in-process, signed in to a stand-in child, with the real desktop
// layer; the field window belongs to another process.
//
// - polish_request: from the polish hot key pressed through XTest to the first byte of the
//   "v1/polish" request at the stand-in, against reading the selection over the accessibility
//   bus and posting it through the same client (`bare_request_us`).
// - polish_paste: from the answer's last byte at the stand-in to Ctrl+V at the X server, against
//   sending Ctrl+V through XTest as soon as the bare post returns (`bare_paste_us`);
//   `paste_required_us` adds the field and clipboard reads any guarded paste waits for, and
//   `paste_ratio_to_floor` adds to those the one write that must come before the paste, the
//   history entry, written alone in the same run (`history_write_us`).
// - paste_last: from the paste-last hot key to Ctrl+V at the X server, against XTest keys sent
//   directly (`bare_us`); `required_us` adds what any paste must wait for from other processes
//   (the focused field read over the accessibility bus and the user's clipboard read from its
//   owner), printed apart; `paste_last_ratio_to_floor` adds to those the hot key's own way to
//   the program, which any paste a hot key starts pays: the same chord sent through XTest to a
//   bare client that grabbed its key as the program does, timed to that client reading the
//   press (`hot_key_delivery_us`).
//
// - dictation: hold-to-talk from the hold key let go to the finish request's first byte, and
//   from its answer to Ctrl+V, against the take encoded and posted bare and XTest keys; the
//   stop delay and the completion check's wait are printed apart; the history entry with the
//   take's audio is the paste's floor, as for the polish.
//
// Keys are seen at the server through the RECORD extension on connections of their own, so
// both sides of each ratio are observed the same way. Without a desktop the benchmark reports
// that and runs nothing.

#include "BareCurlPost.hpp"
#include "BenchSizes.hpp"
#include "ClipboardReading.hpp"

#include "tests/support/desktop/DesktopSession.hpp"

#include "audio/AACEncoder.hpp"
#include "audio/InputLease.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "desktop/FocusedElement.hpp"
#include "desktop/RunningApplication.hpp"
#include "desktop/X11Desktop.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "insertion/InputSafety.hpp"
#include "model/AppModel.hpp"
#include "platform/FileCaptureDevice.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "platform/PathMonitor.hpp"
#include "platform/URLSessionTransport.hpp"
#include "recognition/OfflineConnectivity.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "recognition/OfflineModelState.hpp"
#include "recognition/OfflineReadiness.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "shell/QtMainQueue.hpp"
#include "stores/HistoryStore.hpp"
#include "tests/support/FakeCaptureDevice.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/SpokenWords.hpp"
#include "tests/support/StandinProcess.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// X11 last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every key press the server processes, with the time this process heard of it.
class KeyRecorder {
public:
    KeyRecorder() {
        control_ = XOpenDisplay(nullptr);
        data_ = XOpenDisplay(nullptr);
        if (!control_ || !data_) throw std::runtime_error("no X connection for RECORD");
        int major = 0;
        int minor = 0;
        if (!XRecordQueryVersion(control_, &major, &minor))
            throw std::runtime_error("the X server has no RECORD extension");
        XRecordRange* range = XRecordAllocRange();
        range->device_events.first = KeyPress;
        range->device_events.last = KeyPress;
        XRecordClientSpec clients = XRecordAllClients;
        context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
        XFree(range);
        if (!context_) throw std::runtime_error("no RECORD context");
        XSync(control_, False);
        thread_ = std::thread([this] {
            XRecordEnableContext(data_, context_, &heard, reinterpret_cast<XPointer>(this));
        });
    }
    ~KeyRecorder() {
        XRecordDisableContext(control_, context_);
        XSync(control_, False);
        thread_.join();
        XRecordFreeContext(control_, context_);
        XCloseDisplay(data_);
        XCloseDisplay(control_);
    }

    struct Press {
        unsigned keycode;
        Clock::time_point at;
    };
    std::vector<Press> pressesSince(Clock::time_point since) {
        std::lock_guard lock(mutex_);
        std::vector<Press> result;
        for (const Press& press : presses_)
            if (press.at >= since) result.push_back(press);
        return result;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        presses_.clear();
    }

private:
    static void heard(XPointer self, XRecordInterceptData* data) {
        auto* recorder = reinterpret_cast<KeyRecorder*>(self);
        if (data->category == XRecordFromServer && data->data != nullptr) {
            const auto* event = reinterpret_cast<const xEvent*>(data->data);
            if ((event->u.u.type & 0x7f) == KeyPress) {
                std::lock_guard lock(recorder->mutex_);
                recorder->presses_.push_back({event->u.u.detail, Clock::now()});
            }
        }
        XRecordFreeData(data);
    }

    Display* control_ = nullptr;
    Display* data_ = nullptr;
    XRecordContext context_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Press> presses_;
};

// Runs the event loop with as little delay as possible between the model's turns: it waits
// for the next event as the program's own loop does (a pause between turns would delay each of
// the model's hops), and a tick wakes it at least every millisecond to look at what other
// threads changed.
bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.start(1ms);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A client of its own that grabs Ctrl+Alt and a key on the root window as the program's hot
// keys do (Caps Lock and Num Lock either way) and reads its events as soon as its socket has
// them: the bare way of a hot key's press to a program.
class BareHotKey {
public:
    explicit BareHotKey(KeySym key) : key_(key) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) throw std::runtime_error("no X connection for the bare hot key");
        keycode_ = XKeysymToKeycode(display_, key);
        const Window root = DefaultRootWindow(display_);
        for (unsigned locks :
             {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
            XGrabKey(display_, keycode_, ControlMask | Mod1Mask | locks, root, False, GrabModeAsync,
                     GrabModeAsync);
        }
        XSync(display_, False);
    }
    ~BareHotKey() {
        XUngrabKey(display_, keycode_, AnyModifier, DefaultRootWindow(display_));
        XCloseDisplay(display_);
    }
    BareHotKey(const BareHotKey&) = delete;
    BareHotKey& operator=(const BareHotKey&) = delete;

    // From the chord sent through `send` to its press read here; none when it did not come
    // within a second.
    std::optional<Clock::duration> delivery(
        const std::function<void(std::initializer_list<KeySym>, KeySym)>& send) {
        while (XPending(display_) > 0) {  // the last press's releases
            XEvent stale;
            XNextEvent(display_, &stale);
        }
        const auto sent = Clock::now();
        send({XK_Control_L, XK_Alt_L}, key_);
        pollfd socket{ConnectionNumber(display_), POLLIN, 0};
        while (Clock::now() < sent + 1s) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == KeyPress && event.xkey.keycode == keycode_)
                    return Clock::now() - sent;
            }
            ::poll(&socket, 1, 100);
        }
        return std::nullopt;
    }

private:
    KeySym key_;
    Display* display_ = nullptr;
    KeyCode keycode_ = 0;
};

using dovra::test::kGoForward;
constexpr int kRate = 16000;
constexpr double kTakeSeconds = 2.8;     // short enough to be uploaded whole when let go
constexpr auto kStopDelay = 200ms;       // the engine records this long after the key is let go
constexpr auto kCompletionWait = 160ms;  // the completion check drawn before the paste

// The reading, over and over, as the microphone hears it.
dovra::test::Signal speech() {
    auto samples = std::make_shared<std::vector<std::int16_t>>(
        dovra::FileCaptureDevice::readSpeech(kGoForward));
    return [samples](double seconds, int) {
        const auto index = static_cast<std::size_t>(seconds * kRate) % samples->size();
        return static_cast<float>((*samples)[index]) / 32768.0f;
    };
}

// The network is always there.
class OnlinePathMonitor final : public dovra::PathMonitor {
public:
    void start(Update update) override { update(true); }
};

// The model signed in on one private desktop for the whole run: a process reaches only the
// first session bus it met.
struct Bench {
    Bench() {
        desktop = std::make_unique<dovra::testing::DesktopSession>();
        standin = std::make_unique<dovra::test::StandinProcess>();
        queue = std::make_shared<dovra::QtMainQueue>();
        dovra::DovraSession::Settings settings;
        settings.endpoints = standin->endpoints();
        settings.transport =
            std::make_shared<dovra::URLSessionTransport>(dovra::DovraConfig::userAgent());
        settings.secrets = std::make_shared<dovra::InMemorySecretStore>();
        settings.root = scratch / "program";
        settings.defaults = defaults;
        settings.temporaryDirectory = scratch / "temporary";
        settings.clock = clock;
        std::filesystem::create_directories(settings.temporaryDirectory);
        session = dovra::DovraSession::create(std::move(settings), queue, pool);
        standin->setStateDocument("identity", {{"verifyEmailOnSignUp", true}});
        finish(session->signUp(email, password));

        microphone = std::make_shared<dovra::test::FakeCaptureDevice>(
            dovra::PcmFormat{dovra::SampleFormat::int16, 16000, 1, true}, speech());
        auto temp = std::make_shared<const dovra::PrivateTempDir>(scratch / "private");
        dovra::AppModel::Dependencies d;
        d.session = session;
        d.mainQueue = queue;
        d.clock = clock;
        linuxDesktop = std::make_shared<dovra::X11Desktop>(clock, queue);
        d.desktop = linuxDesktop;
        d.defaults = defaults;
        d.appDirectory = scratch / "program";
        d.microphone = microphone;
        d.lease = &lease;
        d.pool = pool;
        d.makeEngine = [this, temp](std::shared_ptr<dovra::DovraAccount> account) {
            // No on-device recognizer: every take goes to the service, whose text is scripted.
            dovra::DictationEngine::Setup setup;
            setup.readiness = std::make_shared<dovra::OfflineReadiness>(
                dovra::OfflineInputSettings(defaults),
                [](const std::string&) { return dovra::OfflineModelState::ready; });
            setup.connectivity = std::make_shared<dovra::OfflineConnectivity>(
                [] { return std::make_unique<OnlinePathMonitor>(); }, clock);
            setup.recognizers.make = [](const std::string&) { return nullptr; };
            setup.recognizers.makeOffline = [](const std::string&) { return nullptr; };
            setup.speech.isAuthorized = [] { return true; };
            setup.speech.requestAuthorization = [] { return true; };
            setup.speech.askAuthorizationIfNeeded = [] {};
            return dovra::DictationEngine::create(std::move(account), queue, clock, pool,
                                                  microphone, temp, std::move(setup));
        };
        defaults->set(dovra::AppModel::kOnboardedKey, true);
        defaults->set(dovra::AppModel::kPracticeShownKey, true);
        model = dovra::AppModel::create(std::move(d));
        model->start();
        model->setLastResultChoice(dovra::LastResultShortcutChoice::controlOption);
        finish(session->signIn(email, password));
        if (!spinUntil([&] {
                return model->engine().value() != nullptr && model->accessibilityTrusted().value();
            }))
            throw std::runtime_error("the model did not open the account with trust");
        account = model->engine().value()->account();
        display = XOpenDisplay(nullptr);
        if (!display) throw std::runtime_error("no X connection for keys");
        recorder = std::make_unique<KeyRecorder>();
    }
    ~Bench() {
        recorder.reset();
        if (display) XCloseDisplay(display);
        model.reset();
        linuxDesktop.reset();
        session.reset();
        standin.reset();
        desktop.reset();
    }

    void finish(dovra::Task<void> task) {
        auto spawned = dovra::spawnMain(*queue, std::move(task));
        if (!spinUntil([&] { return spawned.isDone(); }, 60s))
            throw std::runtime_error("a sign-in step did not end");
        spawned.result();
    }

    KeyCode code(KeySym sym) const { return XKeysymToKeycode(display, sym); }
    // The combination pressed and released, as a user's quick press.
    void chord(std::initializer_list<KeySym> modifiers, KeySym key) {
        for (KeySym m : modifiers) XTestFakeKeyEvent(display, code(m), True, CurrentTime);
        XTestFakeKeyEvent(display, code(key), True, CurrentTime);
        XTestFakeKeyEvent(display, code(key), False, CurrentTime);
        for (KeySym m : modifiers) XTestFakeKeyEvent(display, code(m), False, CurrentTime);
        XFlush(display);
    }
    // The first press of V heard after `since` beyond `skip` others.
    std::optional<Clock::time_point> vPressAfter(Clock::time_point since, std::size_t skip) {
        std::optional<Clock::time_point> at;
        spinUntil(
            [&] {
                std::size_t seen = 0;
                for (const auto& press : recorder->pressesSince(since)) {
                    if (press.keycode != code(XK_v)) continue;
                    if (seen++ == skip) {
                        at = press.at;
                        return true;
                    }
                }
                return false;
            },
            10s);
        return at;
    }
    // Ctrl+V through XTest, as bare as it gets: the time the keys went and the time the server
    // had them, when it did.
    std::pair<Clock::time_point, std::optional<Clock::time_point>> bareCtrlV() {
        const auto sent = Clock::now();
        chord({XK_Control_L}, XK_v);
        return {sent, vPressAfter(sent, 0)};
    }
    bool prepareSelection() {
        desktop->setField("line", "Note: teh quick fox.");
        desktop->focus("line");
        if (desktop->command("select line 6 13") != "ok") return false;
        return spinUntil([&] { return desktop->field("line").selectionLength == 13; });
    }
    bool idle() {
        return spinUntil([&] { return !model->operationID().value(); }, 30s);
    }

    dovra::test::ScratchFolder scratch;
    std::shared_ptr<const dovra::Clock> clock = dovra::SystemClock::shared();
    std::shared_ptr<dovra::ThreadPool> pool = std::make_shared<dovra::ThreadPool>();
    std::shared_ptr<dovra::InMemoryUserDefaults> defaults =
        std::make_shared<dovra::InMemoryUserDefaults>();
    dovra::InputLease lease;
    std::shared_ptr<dovra::test::FakeCaptureDevice> microphone;
    const std::string email = "bench-" + dovra::newUuidLowercase() + "@example.com";
    const std::string password = "a-password-" + dovra::newUuidLowercase();
    std::unique_ptr<dovra::testing::DesktopSession> desktop;
    std::unique_ptr<dovra::test::StandinProcess> standin;
    std::shared_ptr<dovra::QtMainQueue> queue;
    std::shared_ptr<dovra::DovraSession> session;
    std::shared_ptr<dovra::X11Desktop> linuxDesktop;
    std::shared_ptr<dovra::AppModel> model;
    std::shared_ptr<dovra::DovraAccount> account;
    Display* display = nullptr;
    std::unique_ptr<KeyRecorder> recorder;
};

Bench* bench(std::string& failure) {
    static std::string why;
    static std::unique_ptr<Bench> made = [] {
        try {
            return std::make_unique<Bench>();
        } catch (const std::exception& error) {
            why = error.what();
            return std::unique_ptr<Bench>();
        }
    }();
    failure = why;
    return made.get();
}

// The run's bench, or the reason there is none reported and the benchmark's loop run empty.
Bench* benchOrSkip(benchmark::State& state) {
    std::string failure;
    Bench* b = bench(failure);
    if (b == nullptr) {
        state.SkipWithError(("no private desktop with the model could start: " + failure).c_str());
        for (auto _ : state) {
        }
    }
    return b;
}

double micros(Clock::duration total, benchmark::IterationCount n) {
    return std::chrono::duration<double, std::micro>(total).count() /
           static_cast<double>(std::max<benchmark::IterationCount>(n, 1));
}

// An action that goes to the service and comes back as a paste: each half beside its bare
// counterpart, and what any guarded paste waits for from other processes beside the keys.
struct RequestAndPaste {
    Clock::duration request{};
    Clock::duration bareRequest{};
    Clock::duration paste{};
    Clock::duration barePaste{};
    Clock::duration pasteWaits{};

    // `historyWrite`: the history entry the action writes before its paste, written alone;
    // with the reads, the floor of the paste.
    void report(benchmark::State& state, Clock::duration historyWrite = {}) const {
        const auto n = state.iterations();
        const auto ratio = [&](Clock::duration a, Clock::duration b) {
            return b.count() > 0 ? micros(a, n) / micros(b, n) : 0.0;
        };
        state.counters["request_us"] = micros(request, n);
        state.counters["bare_request_us"] = micros(bareRequest, n);
        state.counters["request_ratio"] = ratio(request, bareRequest);
        state.counters["paste_us"] = micros(paste, n);
        state.counters["bare_paste_us"] = micros(barePaste, n);
        state.counters["paste_ratio"] = ratio(paste, barePaste);
        const double required = micros(pasteWaits, n) + micros(barePaste, n);
        state.counters["paste_required_us"] = required;
        state.counters["paste_ratio_to_required"] =
            required > 0 ? micros(paste, n) / required : 0.0;
        if (historyWrite.count() > 0) {
            const double floor = required + micros(historyWrite, n);
            state.counters["history_write_us"] = micros(historyWrite, n);
            state.counters["paste_ratio_to_floor"] = micros(paste, n) / floor;
        }
    }
};

// One history entry as an action keeps it before its paste (with the take's audio, if any),
// written on this thread and timed; then taken out again, untimed.
Clock::duration timedHistoryWrite(dovra::DovraAccount& account, const std::string& text,
                                  std::span<const std::uint8_t> audio = {}) {
    const auto start = Clock::now();
    const dovra::HistoryEntry entry =
        account.history().add(text, "dictation", dovra::SystemClock::shared()->date(), text, audio);
    const auto took = Clock::now() - start;
    account.history().remove(entry.id);
    return took;
}

void BM_PolishHotKeyAgainstBarePost(benchmark::State& state) {
    Bench* b = benchOrSkip(state);
    if (b == nullptr) return;
    const std::string path = "/v1/polish";
    dovra::DovraVoiceCalls calls(b->account->api());
    RequestAndPaste times;
    auto& [request, bareRequest, paste, barePaste, pasteWaits] = times;
    Clock::duration historyWrite{};
    for (auto _ : state) {
        // The model's turn.
        if (!b->prepareSelection()) {
            state.SkipWithError("the field window did not select");
            break;
        }
        std::size_t before = b->standin->requests(path).size();
        const auto pressed = Clock::now();
        b->chord({XK_Control_L, XK_Alt_L}, XK_p);
        const auto pasted = b->vPressAfter(pressed, 0);
        if (!pasted || !b->idle() || b->standin->requests(path).size() != before + 1) {
            state.SkipWithError("the polish did not reach the field");
            break;
        }
        const auto sent = b->standin->requests(path).back();
        if (!sent.answerLastByteAt) {
            state.SkipWithError("the stand-in kept no answer time");
            break;
        }
        request += sent.firstByteAt - pressed;
        paste += *pasted - *sent.answerLastByteAt;

        // The same steps, bare.
        if (!b->prepareSelection()) {
            state.SkipWithError("the field window did not select");
            break;
        }
        before = b->standin->requests(path).size();
        const auto start = Clock::now();
        const auto element = dovra::readFocusedElement();
        if (!element || !element->field) {
            state.SkipWithError("no focused field over the accessibility bus");
            break;
        }
        const auto selected = dovra::InputSafety::selectedText(element->field->snapshot);
        if (!selected) {
            state.SkipWithError("no selection over the accessibility bus");
            break;
        }
        benchmark::DoNotOptimize(calls.polish(*selected, b->account->voiceOptions(std::nullopt),
                                              dovra::DovraAPI::newRequestID(b->clock->date()), {}));
        const auto answered = Clock::now();
        benchmark::DoNotOptimize(dovra::readFocusedElement());
        benchmark::DoNotOptimize(dovra::bench::readWholeClipboard());
        pasteWaits += Clock::now() - answered;
        const auto [keysAt, barePasted] = b->bareCtrlV();
        historyWrite += timedHistoryWrite(*b->account, *selected);
        const auto bareSent = b->standin->requests(path);
        if (!barePasted || bareSent.size() != before + 1 || !bareSent.back().answerLastByteAt) {
            state.SkipWithError("the bare post or keys were not seen");
            break;
        }
        bareRequest += bareSent.back().firstByteAt - start;
        // The answer's way to this process, then the keys; the reads are counted apart.
        barePaste += (answered - *bareSent.back().answerLastByteAt) + (*barePasted - keysAt);
        state.SetIterationTime(std::chrono::duration<double>(*pasted - pressed).count());
    }
    times.report(state, historyWrite);
}

void BM_PasteLastAgainstBareXTest(benchmark::State& state) {
    Bench* b = benchOrSkip(state);
    if (b == nullptr) return;
    if (!b->model->lastResult().value()) {
        // A result to paste: one polish first.
        if (!b->prepareSelection()) {
            state.SkipWithError("the field window did not select");
            for (auto _ : state) {
            }
            return;
        }
        b->model->polishSelection();
        b->idle();
    }
    if (!b->model->lastResult().value()) {
        state.SkipWithError("no last result to paste");
        for (auto _ : state) {
        }
        return;
    }
    // A combination no action of the program takes (the server itself takes Ctrl+Alt+F keys).
    BareHotKey bareHotKey(XK_k);
    const auto send = [b](std::initializer_list<KeySym> modifiers, KeySym key) {
        b->chord(modifiers, key);
    };
    Clock::duration model{}, bare{}, required{}, delivery{};
    for (auto _ : state) {
        b->desktop->setField("other", "");
        b->desktop->focus("other");
        const auto pressed = Clock::now();
        b->chord({XK_Control_L, XK_Alt_L}, XK_v);
        // The hot key's own V comes first.
        const auto pasted = b->vPressAfter(pressed, 1);
        if (!pasted || !b->idle()) {
            state.SkipWithError("the paste-last keys were not seen");
            break;
        }
        model += *pasted - pressed;

        const auto waitsStart = Clock::now();
        benchmark::DoNotOptimize(dovra::readFocusedElement());
        benchmark::DoNotOptimize(dovra::bench::readWholeClipboard());
        required += Clock::now() - waitsStart;
        const auto [keysAt, barePasted] = b->bareCtrlV();
        if (!barePasted) {
            state.SkipWithError("the bare keys were not seen");
            break;
        }
        bare += *barePasted - keysAt;
        const auto delivered = bareHotKey.delivery(send);
        if (!delivered) {
            state.SkipWithError("the bare hot key's press did not arrive");
            break;
        }
        delivery += *delivered;
        state.SetIterationTime(std::chrono::duration<double>(*pasted - pressed).count());
    }
    const auto n = state.iterations();
    state.counters["paste_last_us"] = micros(model, n);
    state.counters["bare_us"] = micros(bare, n);
    state.counters["ratio"] = bare.count() > 0 ? micros(model, n) / micros(bare, n) : 0.0;
    const double needed = micros(required, n) + micros(bare, n);
    state.counters["required_us"] = needed;
    state.counters["ratio_to_required"] = needed > 0 ? micros(model, n) / needed : 0.0;
    state.counters["hot_key_delivery_us"] = micros(delivery, n);
    const double floor = needed + micros(delivery, n);
    state.counters["paste_last_ratio_to_floor"] = floor > 0 ? micros(model, n) / floor : 0.0;
}

// Hold-to-talk: the hold key let go through XTest to the finish request's first byte, and the
// finish answer's last byte to Ctrl+V. Against: the take encoded and its request posted bare
// (`bare_request_us`), and the keys sent through XTest as soon as the bare post returns. The
// stop delay and the completion check's wait are required by the design and printed apart.
void BM_DictationHoldKeyAgainstBareUpload(benchmark::State& state) {
    Bench* b = benchOrSkip(state);
    if (b == nullptr) return;
    const std::string path = "/v1/voice/finish";
    const std::string text = "go forward ten meters";
    const std::vector<std::int16_t> take = [] {
        auto all = dovra::FileCaptureDevice::readSpeech(kGoForward);
        all.resize(static_cast<std::size_t>(kTakeSeconds * kRate));
        return all;
    }();
    BareCurlPost curl(b->standin->baseUrl() + path);
    RequestAndPaste times;
    auto& [request, bareRequest, paste, barePaste, pasteWaits] = times;
    Clock::duration historyWrite{};
    for (auto _ : state) {
        b->standin->setStateDocument("voice", {{"nextTexts", {{{"text", text}}}}});
        b->desktop->setField("line", "");
        b->desktop->focus("line");
        const auto engine = b->model->engine().value();
        const std::size_t before = b->standin->requests(path).size();
        const KeyCode hold = b->code(XK_Super_R);
        XTestFakeKeyEvent(b->display, hold, True, CurrentTime);
        XFlush(b->display);
        if (!spinUntil([&] { return engine->state().value().isRecording(); }, 10s)) {
            state.SkipWithError("the hold key started no recording");
            break;
        }
        b->microphone->playSeconds(kTakeSeconds);
        const auto released = Clock::now();
        XTestFakeKeyEvent(b->display, hold, False, CurrentTime);
        XFlush(b->display);
        const auto pasted = b->vPressAfter(released, 0);
        if (!pasted || !b->idle() || b->standin->requests(path).size() != before + 1) {
            state.SkipWithError(("the take did not reach the field (keys " +
                                 std::to_string(pasted.has_value()) + ", finish requests " +
                                 std::to_string(b->standin->requests(path).size() - before) +
                                 ", field '" + b->desktop->field("line").value +
                                 "'): " + b->model->bar().value().text)
                                    .c_str());
            break;
        }
        const auto sent = b->standin->requests(path).back();
        if (!sent.answerLastByteAt) {
            state.SkipWithError("the stand-in kept no answer time");
            break;
        }
        request += sent.firstByteAt - released - kStopDelay;
        paste += *pasted - *sent.answerLastByteAt - kCompletionWait;

        // The same take, bare: encoded, then its request's bytes posted again with a reused
        // handle.
        std::vector<std::string> headers;
        for (const auto& [name, value] : sent.headers) {
            if (name != "host" && name != "content-length") headers.push_back(name + ": " + value);
        }
        curl.use(headers,
                 std::span<const std::uint8_t>(
                     reinterpret_cast<const std::uint8_t*>(sent.body.data()), sent.body.size()));
        b->standin->setStateDocument("voice", {{"nextTexts", {{{"text", text}}}}});
        const std::size_t echoes = b->standin->requests(path).size();
        const auto start = Clock::now();
        const auto encoded = dovra::AACEncoder::encode(take, 1.0);
        benchmark::DoNotOptimize(encoded);
        // The same request id again may be refused; its answer's timing is what counts.
        benchmark::DoNotOptimize(curl.perform());
        const auto answered = Clock::now();
        benchmark::DoNotOptimize(dovra::readFocusedElement());
        benchmark::DoNotOptimize(dovra::bench::readWholeClipboard());
        pasteWaits += Clock::now() - answered;
        const auto echoed = b->standin->requests(path);
        if (echoed.size() != echoes + 1 || !echoed.back().answerLastByteAt) {
            state.SkipWithError("the stand-in did not see the bare upload");
            break;
        }
        bareRequest += echoed.back().firstByteAt - start;
        const auto [keysAt, barePasted] = b->bareCtrlV();
        if (!barePasted) {
            state.SkipWithError("the bare keys were not seen");
            break;
        }
        barePaste += (answered - *echoed.back().answerLastByteAt) + (*barePasted - keysAt);
        historyWrite += timedHistoryWrite(*b->account, text, encoded);
        state.SetIterationTime(std::chrono::duration<double>(*pasted - released).count());
    }
    times.report(state, historyWrite);
    state.counters["stop_delay_us"] =
        static_cast<double>(std::chrono::microseconds(kStopDelay).count());
    state.counters["completion_wait_us"] =
        static_cast<double>(std::chrono::microseconds(kCompletionWait).count());
}

void iterations(benchmark::internal::Benchmark* b) {
    b->Iterations(dovra::bench::smokeRun() ? 2 : 30);
}

BENCHMARK(BM_PolishHotKeyAgainstBarePost)->Apply(iterations)->UseManualTime();
BENCHMARK(BM_PasteLastAgainstBareXTest)->Apply(iterations)->UseManualTime();
BENCHMARK(BM_DictationHoldKeyAgainstBareUpload)->Apply(iterations)->UseManualTime();

}  // namespace
