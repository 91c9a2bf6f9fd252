// A dictation's road through the app model on a private desktop, against the same steps done
// bare in the same run. The model is in-process with the real desktop layer (hold key over
// XInput2, AT-SPI field reads, the clipboard, XTest paste, the live on-device recogniser),
// signed in to a stand-in child whose recognised text is scripted, so the stand-in's own
// recognition is not measured; the field window belongs to another process. Per take:
//
// - request: from the hold key's release played through XTest to the first byte of the request
//   that finishes the take at the stand-in ("v1/voice/finish" with the audio, or "v1/polish"
//   with the live recogniser's text once it is warm; `polished_takes` counts these), against
//   stopping a capture of the same length,
//   encoding it to AAC and posting it with a bare reused libcurl handle (`bare_request_us`).
//   The recorder's 0.2 s wait for the last audio is part of the model's time and printed apart
//   (`request_less_stop_wait_us`, `request_ratio_less_wait`).
// - paste: from that answer's last byte at the stand-in to Ctrl+V at the X server, against
//   the bare post's answer reaching this process plus Ctrl+V sent through XTest directly
//   (`bare_paste_us`). The model waits 0.16 s for the panel's completion check before it
//   pastes (no panel draws it yet, so the fallback runs); it is printed apart
//   (`paste_less_completion_wait_us`, `paste_ratio_less_wait`). `paste_required_us` adds the
//   field and clipboard reads any guarded paste waits for from other processes.
//
// Keys are seen at the server through the RECORD extension on connections of their own, so
// both sides of each ratio are observed the same way. Without a desktop the benchmark reports
// that and runs nothing.

#include "BareCurlPost.hpp"
#include "BenchSizes.hpp"

#include "tests/app/insertion/DesktopSession.hpp"

#include "audio/AACEncoder.hpp"
#include "audio/AudioRecorder.hpp"
#include "audio/MacInputLease.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "desktop/FocusedElement.hpp"
#include "desktop/LinuxMacDesktop.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/JsonFileUserDefaults.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "platform/FileCaptureDevice.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "platform/URLSessionTransport.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "service/DovraConfig.hpp"
#include "shell/MacAppModel.hpp"
#include "shell/QtMainQueue.hpp"
#include "tests/support/FakeCaptureDevice.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinProcess.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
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

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kGoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";
constexpr const char* kFinishPath = "/v1/voice/finish";
constexpr const char* kPolishPath = "/v1/polish";
constexpr const char* kEchoPath = "/_standin/echo";
constexpr const char* kScriptedText = "Go forward ten meters.";
// How much speech each take holds.
constexpr double kTakeSeconds = 2.5;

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

    // The first press of `keycode` heard at or after `since`.
    std::optional<Clock::time_point> pressAfter(unsigned keycode, Clock::time_point since) {
        std::lock_guard lock(mutex_);
        for (const auto& [code, at] : presses_)
            if (code == keycode && at >= since) return at;
        return std::nullopt;
    }

private:
    static void heard(XPointer self, XRecordInterceptData* data) {
        auto* recorder = reinterpret_cast<KeyRecorder*>(self);
        if (data->category == XRecordFromServer && data->data != nullptr) {
            const auto* event = reinterpret_cast<const xEvent*>(data->data);
            if ((event->u.u.type & 0x7f) == KeyPress) {
                std::lock_guard lock(recorder->mutex_);
                recorder->presses_.emplace_back(event->u.u.detail, Clock::now());
            }
        }
        XRecordFreeData(data);
    }

    Display* control_ = nullptr;
    Display* data_ = nullptr;
    XRecordContext context_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<unsigned, Clock::time_point>> presses_;
};

// Runs the event loop with as little delay as possible between the model's turns.
bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// The recording, looped: the fake input's time runs on across takes.
dovra::test::Signal speechSignal() {
    auto samples = std::make_shared<std::vector<std::int16_t>>(
        dovra::FileCaptureDevice::readSpeech(kGoForward));
    if (samples->empty()) throw std::runtime_error("the recording is empty");
    return [samples](double seconds, int) {
        const auto index = static_cast<std::size_t>(seconds * 16000.0) % samples->size();
        return static_cast<float>((*samples)[index]) / 32768.0f;
    };
}

// The model signed in on one private desktop for the whole run: a process reaches only the
// first session bus it met.
struct Bench {
    Bench() {
        desktop = std::make_unique<dovra::testing::DesktopSession>();
        standin = std::make_unique<dovra::test::StandinProcess>();
        queue = std::make_shared<dovra::QtMainQueue>();
        const std::string base = standin->baseUrl();
        dovra::DovraSession::Settings settings;
        settings.endpoints = {base, base + "/identitytoolkit", base + "/securetoken"};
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

        auto temp = std::make_shared<const dovra::PrivateTempDir>(scratch / "private");
        dovra::MacAppModel::Dependencies d;
        d.session = session;
        d.mainQueue = queue;
        d.clock = clock;
        linuxDesktop = std::make_shared<dovra::LinuxMacDesktop>(clock, queue);
        d.desktop = linuxDesktop;
        d.defaults = defaults;
        d.appDirectory = scratch / "program";
        d.microphone = microphone;
        d.lease = &lease;
        d.pool = pool;
        d.makeEngine = [this, temp](std::shared_ptr<dovra::DovraAccount> account) {
            return dovra::DictationEngine::create(std::move(account), queue, clock, pool,
                                                  microphone, temp);
        };
        // The service route is what is measured: with the on-device route off, a slow
        // connectivity reading cannot send a take there.
        dovra::OfflineInputSettings(dovra::JsonFileUserDefaults::forUser()).setEnabled(false);
        defaults->set(dovra::MacAppModel::kOnboardedKey, true);
        defaults->set(dovra::MacAppModel::kPracticeShownKey, true);
        model = dovra::MacAppModel::create(std::move(d));
        model->start();
        finish(session->signIn(email, password));
        if (!spinUntil([&] {
                return model->engine().value() != nullptr && model->accessibilityTrusted().value();
            }))
            throw std::runtime_error("the model did not open the account with trust");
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
    void key(KeySym sym, bool press) {
        XTestFakeKeyEvent(display, code(sym), press ? True : False, CurrentTime);
        XFlush(display);
    }
    bool idle() {
        return spinUntil([&] { return !model->operationID().value(); }, 30s);
    }

    dovra::test::ScratchFolder scratch;
    std::shared_ptr<const dovra::Clock> clock = dovra::SystemClock::shared();
    std::shared_ptr<dovra::ThreadPool> pool = std::make_shared<dovra::ThreadPool>();
    std::shared_ptr<dovra::InMemoryUserDefaults> defaults =
        std::make_shared<dovra::InMemoryUserDefaults>();
    std::shared_ptr<dovra::test::FakeCaptureDevice> microphone =
        std::make_shared<dovra::test::FakeCaptureDevice>(
            dovra::PcmFormat{dovra::SampleFormat::int16, 16000, 1, true}, speechSignal());
    // The bare side's own input, playing the same recording.
    std::shared_ptr<dovra::test::FakeCaptureDevice> bareMicrophone =
        std::make_shared<dovra::test::FakeCaptureDevice>(
            dovra::PcmFormat{dovra::SampleFormat::int16, 16000, 1, true}, speechSignal());
    dovra::MacInputLease lease;
    const std::string email = "bench-" + dovra::newUuidLowercase() + "@example.com";
    const std::string password = "a-password-" + dovra::newUuidLowercase();
    std::unique_ptr<dovra::testing::DesktopSession> desktop;
    std::unique_ptr<dovra::test::StandinProcess> standin;
    std::shared_ptr<dovra::QtMainQueue> queue;
    std::shared_ptr<dovra::DovraSession> session;
    std::shared_ptr<dovra::LinuxMacDesktop> linuxDesktop;
    std::shared_ptr<dovra::MacAppModel> model;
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

// Every format of the clipboard read from its owner, as plainly as Qt reads it.
std::size_t readWholeClipboard() {
    std::size_t bytes = 0;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data == nullptr) return bytes;
    for (const QString& format : data->formats())
        bytes += static_cast<std::size_t>(data->data(format).size());
    return bytes;
}

double micros(Clock::duration total, benchmark::IterationCount n) {
    return std::chrono::duration<double, std::micro>(total).count() /
           static_cast<double>(std::max<benchmark::IterationCount>(n, 1));
}

void BM_HoldDictationAgainstBareSteps(benchmark::State& state) {
    std::string failure;
    Bench* b = bench(failure);
    if (b == nullptr) {
        state.SkipWithError(("no private desktop with the model could start: " + failure).c_str());
        for (auto _ : state) {
        }
        return;
    }
    BareCurlPost bare(b->standin->baseUrl() + kEchoPath);
    const KeyCode vKey = b->code(XK_v);
    Clock::duration request{}, bareRequest{}, paste{}, barePaste{}, pasteWaits{};
    int takes = 0;
    int polished = 0;
    for (auto _ : state) {
        ++takes;
        // The model's take: hold, speak, release, and the text pasted into the field.
        b->desktop->setField("line", "");
        b->desktop->focus("line");
        b->standin->setStateDocument("voice", {{"nextTexts", {{{"text", kScriptedText}}}}});
        const std::size_t before = b->standin->requests().size();
        const int opened = b->microphone->starts();
        b->key(XK_Super_R, true);
        if (!spinUntil([&] { return b->microphone->starts() > opened; }, 10s)) {
            b->key(XK_Super_R, false);
            state.SkipWithError("holding the key started no capture");
            break;
        }
        b->microphone->playSeconds(kTakeSeconds);
        const auto released = Clock::now();
        b->key(XK_Super_R, false);
        std::optional<Clock::time_point> pasted;
        spinUntil([&] { return (pasted = b->recorder->pressAfter(vKey, released)).has_value(); },
                  30s);
        const bool ended = b->idle();
        // The request that finishes the take: the audio's upload, or the polish of the text
        // the live recogniser heard when it had one in time.
        std::optional<dovra::test::RecordedRequest> finishing;
        const auto sent = b->standin->requests();
        for (std::size_t i = before; i < sent.size() && !finishing; ++i) {
            if (sent[i].path == kFinishPath || sent[i].path == kPolishPath) finishing = sent[i];
        }
        if (!pasted || !ended || !finishing || !finishing->answerLastByteAt) {
            const std::string why = "take " + std::to_string(takes) +
                                    " did not go through a finishing request to a " +
                                    "paste (paste " + (pasted ? "seen" : "not seen") +
                                    ", request " + (finishing ? finishing->path : "none") +
                                    ", field '" + b->desktop->field("line").value + "')";
            state.SkipWithError(why.c_str());
            break;
        }
        if (finishing->path == kPolishPath) ++polished;
        const std::string authorization = finishing->header("authorization");
        request += finishing->firstByteAt - released;
        paste += *pasted - *finishing->answerLastByteAt;

        // The same steps, bare: a capture of the same length stopped, encoded and posted, and
        // Ctrl+V sent as soon as the answer is here.
        b->desktop->focus("other");
        std::vector<std::int16_t> samples;
        std::mutex samplesMutex;
        auto stream = b->bareMicrophone->open();
        stream->start(
            1600,
            [&](const dovra::PcmBuffer& buffer) {
                std::lock_guard lock(samplesMutex);
                const auto taken = buffer.int16Samples();
                samples.insert(samples.end(), taken.begin(), taken.end());
            },
            [](dovra::CaptureEvent) {});
        b->bareMicrophone->playSeconds(kTakeSeconds);
        const std::size_t bareBefore = b->standin->requests(kEchoPath).size();
        const auto stopAt = Clock::now();
        stream->stop();
        const dovra::Bytes encoded = dovra::AACEncoder::encode(samples, 0);
        // The model's own token, as the service asks for one.
        bare.use({"Content-Type: audio/mp4", "Authorization: " + authorization}, encoded);
        if (!bare.perform()) {
            state.SkipWithError("the bare post failed");
            break;
        }
        const auto answered = Clock::now();
        // What any guarded paste waits for from other processes: the focused field read over
        // the accessibility bus and the user's clipboard read from its owner.
        benchmark::DoNotOptimize(dovra::readFocusedElement());
        benchmark::DoNotOptimize(readWholeClipboard());
        const auto keysAt = Clock::now();
        pasteWaits += keysAt - answered;
        XTestFakeKeyEvent(b->display, b->code(XK_Control_L), True, CurrentTime);
        XTestFakeKeyEvent(b->display, vKey, True, CurrentTime);
        XTestFakeKeyEvent(b->display, vKey, False, CurrentTime);
        XTestFakeKeyEvent(b->display, b->code(XK_Control_L), False, CurrentTime);
        XFlush(b->display);
        std::optional<Clock::time_point> barePasted;
        spinUntil([&] { return (barePasted = b->recorder->pressAfter(vKey, keysAt)).has_value(); },
                  10s);
        const auto bareSent = b->standin->requests(kEchoPath);
        if (!barePasted || bareSent.size() != bareBefore + 1 || !bareSent.back().answerLastByteAt) {
            state.SkipWithError("the bare post or keys were not seen");
            break;
        }
        bareRequest += bareSent.back().firstByteAt - stopAt;
        barePaste += (answered - *bareSent.back().answerLastByteAt) + (*barePasted - keysAt);
        state.SetIterationTime(std::chrono::duration<double>(*pasted - released).count());
    }
    const auto n = state.iterations();
    const double stopWait =
        std::chrono::duration<double, std::micro>(dovra::AudioRecorder::stopDelay).count();
    const double completionWait = dovra::MacAppModel::kDeliveryFallback * 1e6;
    const double bareRequestUs = micros(bareRequest, n);
    const double barePasteUs = micros(barePaste, n);
    // Takes finished by polishing the live recogniser's text rather than uploading the audio.
    state.counters["polished_takes"] = polished;
    state.counters["request_us"] = micros(request, n);
    state.counters["bare_request_us"] = bareRequestUs;
    state.counters["request_ratio"] = bareRequestUs > 0 ? micros(request, n) / bareRequestUs : 0;
    state.counters["stop_wait_us"] = stopWait;
    state.counters["request_less_stop_wait_us"] = micros(request, n) - stopWait;
    state.counters["request_ratio_less_wait"] =
        bareRequestUs > 0 ? (micros(request, n) - stopWait) / bareRequestUs : 0;
    state.counters["paste_us"] = micros(paste, n);
    state.counters["bare_paste_us"] = barePasteUs;
    state.counters["paste_ratio"] = barePasteUs > 0 ? micros(paste, n) / barePasteUs : 0;
    state.counters["completion_wait_us"] = completionWait;
    state.counters["paste_less_completion_wait_us"] = micros(paste, n) - completionWait;
    state.counters["paste_ratio_less_wait"] =
        barePasteUs > 0 ? (micros(paste, n) - completionWait) / barePasteUs : 0;
    const double required = micros(pasteWaits, n) + barePasteUs;
    state.counters["paste_required_us"] = required;
    state.counters["paste_ratio_less_wait_to_required"] =
        required > 0 ? (micros(paste, n) - completionWait) / required : 0;
}

void iterations(benchmark::internal::Benchmark* b) {
    b->Iterations(dovra::bench::smokeRun() ? 2 : 20);
}

BENCHMARK(BM_HoldDictationAgainstBareSteps)->Apply(iterations)->UseManualTime();

}  // namespace
