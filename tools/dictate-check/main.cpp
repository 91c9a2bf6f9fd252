// dovra-dictate-check [--fast] FILE
//
// Dictates FILE once through the dictation engine, as if the user held the key while it
// played into the microphone, against a stand-in service started for the purpose, and prints
// the route, the live texts, the delivered text, the history entry and the time of each
// stage. Everything it makes (the stand-in's state, a throwaway account, the voice files) lives
// in one temporary folder that is removed at the end.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "StandinChild.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Log.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "platform/APIError.hpp"
#include "platform/FileCaptureDevice.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PendingJobStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"

namespace dovra::check {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kProgram = "dovra-dictate-check";

// A failure the program reports: what happened and a short code, then a non-zero exit.
struct CheckFailure {
    // CheckFailure does not derive from std::exception, so the handlers for library errors in
    // main() do not catch it and it needs one of its own.
    std::string message;
    std::string code;
    int exitCode = 1;
};

// One folder for everything the run makes; removed with all of it.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dovra-dictate-check-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a
        // mutable string and is the folder's path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw CheckFailure{"cannot make a temporary folder", "temporary_folder", 2};
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        // This destructor also runs while a CheckFailure unwinds, where a second exception would
        // end the process. The error_code form reports a failed removal without throwing, and the
        // result is dropped.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Prints each line with the seconds since the run began.
class Report {
public:
    // The steady clock keeps the times from jumping when the system time is set. The flush after
    // each line lets a reader on a pipe see it as it happens, and keeps it ahead of a later
    // message on stderr.
    void line(const std::string& text) const {
        const double at = std::chrono::duration<double>(Steady::now() - begin_).count();
        std::printf("[%7.3f s] %s\n", at, text.c_str());
        std::fflush(stdout);
    }
    double since(Steady::time_point from) const {
        return std::chrono::duration<double>(Steady::now() - from).count();
    }

private:
    Steady::time_point begin_ = Steady::now();
};

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", value);
    return text;
}

// A start's races let their timers sleep out their time (3 s at most) and end on the main
// queue, so the queue runs until they have, whichever way the run ends.
struct QueueDrain {
    ManualMainQueue& queue;
    std::optional<Steady::time_point> racesFrom;

    ~QueueDrain() {
        // Unset until the start is about to be called, so a run that fails earlier leaves without
        // waiting.
        if (!racesFrom) return;
        // The 3 s of the longest timer plus half a second of margin, counted from the key press. A
        // run that fails 1.2 s after the press keeps the queue going for another 2.3 s; one that
        // ends 10 s after it gets a negative rest and does not wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *racesFrom + 3500ms - Steady::now());
        if (left.count() > 0) queue.runUntil([] { return false; }, left);
    }
};

struct Arguments {
    std::filesystem::path file;
    bool fast = false;
};

// Options and the file may come in either order. Anything that starts with a dash counts as an
// option, so a recording with such a name has to be given as ./-name. With "--fast a.wav b.wav"
// the third argument throws, since a.wav has already set haveFile.
Arguments parse(int argc, char** argv) {
    Arguments arguments;
    bool haveFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--fast") {
            arguments.fast = true;
        } else if (!argument.empty() && argument[0] == '-') {
            throw CheckFailure{"unknown option " + argument, "usage", 2};
        } else if (haveFile) {
            throw CheckFailure{"one recording at a time", "usage", 2};
        } else {
            arguments.file = argument;
            haveFile = true;
        }
    }
    if (!haveFile) throw CheckFailure{"no recording named", "usage", 2};
    return arguments;
}

// The stand-in beside this program.
std::filesystem::path standinProgram() {
    std::error_code error;
    // The link names the running executable whatever the working directory is and however the
    // program was called, which argv[0] would not.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw CheckFailure{"cannot find where this program lies", "standin_missing", 2};
    const std::filesystem::path program = self.parent_path() / "dovra-standin";
    // With the error_code form a path that does not exist gives false, so a missing program ends
    // in the message below and not in a filesystem_error.
    if (!std::filesystem::is_regular_file(program, error)) {
        throw CheckFailure{"no dovra-standin beside this program at " + program.string(),
                           "standin_missing", 2};
    }
    return program;
}

// Runs one main-thread flow to its end; its error is thrown.
template <typename T>
T run(ManualMainQueue& queue, Task<T> task, std::chrono::milliseconds limit,
      const std::string& what) {
    // The flow makes its progress on the queue that this thread runs in runUntil, so blocking here
    // in another way would stall it.
    auto flow = spawnMain(queue, std::move(task));
    if (!queue.runUntil([&] { return flow.isDone(); }, limit)) {
        // A flow past its limit is cancelled and given up to 30 s more to unwind on the queue. The
        // timeout is thrown even if it ends in that time, so a sign-up with a limit of 60 s can
        // take 90 s to fail.
        flow.cancel();
        queue.runUntil([&] { return flow.isDone(); }, 30s);
        throw CheckFailure{what + " did not end in time", "timeout"};
    }
    if constexpr (std::is_void_v<T>) {
        flow.result();
    } else {
        return flow.result();
    }
}

int check(const Arguments& arguments) {
    Report report;
    std::vector<std::int16_t> speech;
    try {
        // Read before anything is started, so a bad file fails at once.
        speech = FileCaptureDevice::readSpeech(arguments.file);
    } catch (const SpeechFileError& error) {
        throw CheckFailure{error.what(), "unreadable_file", 2};
    }
    const auto pace =
        arguments.fast ? FileCaptureDevice::Pace::fast : FileCaptureDevice::Pace::realTime;
    // Shared with the engine, which records from it, while this function starts the playing and
    // waits for its end.
    auto microphone = std::make_shared<FileCaptureDevice>(std::move(speech), pace);
    report.line("recording: " + arguments.file.string() + ", " +
                seconds(microphone->speechSeconds()) + (arguments.fast ? ", fast" : ", real time"));

    ScratchFolder scratch;
    const std::filesystem::path standinState = scratch / "standin";
    std::filesystem::create_directories(standinState);
    StandinChild standin(standinProgram(), standinState);
    report.line("stand-in: " + standin.baseUrl());

    auto queue = std::make_shared<ManualMainQueue>();
    auto pool = std::make_shared<ThreadPool>();
    const std::shared_ptr<const Clock>& clock = SystemClock::shared();
    // Declared after the queue and before what runs flows on it, so it runs last.
    QueueDrain drain{*queue, std::nullopt};

    DovraSession::Settings settings;
    // All three addresses lead to the one loopback port and differ only in their path.
    settings.endpoints = {standin.baseUrl(), standin.baseUrl() + "/identitytoolkit",
                          standin.baseUrl() + "/securetoken"};
    settings.transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
    // Secrets and defaults stay in memory and both folders lie in the scratch folder, so the
    // user's own stores are not used.
    settings.secrets = std::make_shared<InMemorySecretStore>();
    settings.root = scratch / "app";
    settings.defaults = std::make_shared<InMemoryUserDefaults>();
    settings.temporaryDirectory = scratch / "temporary";
    settings.clock = clock;
    // Has to come before the create call below, which moves the settings away.
    std::filesystem::create_directories(settings.temporaryDirectory);
    auto session = DovraSession::create(std::move(settings), queue, pool);

    const std::string email = "check-" + newUuidLowercase() + "@example.com";
    const std::string password = newUuidLowercase();
    run(*queue, session->signUp(email, password), 60s, "the sign-up");
    run(*queue, session->signIn(email, password), 60s, "the sign-in");
    std::shared_ptr<DovraAccount> account = session->account().value();
    if (!account) throw CheckFailure{"the sign-in opened no account", "no_account"};
    account->preferences().update([](VoicePreferences& p) { p.languages = {"en-US"}; });
    report.line("account: a throwaway one, English");

    std::filesystem::create_directories(scratch / "voice");
    auto voice = std::make_shared<const PrivateTempDir>(scratch / "voice" / "dovra-voice");
    auto engine = DictationEngine::create(account, queue, clock, pool, microphone, voice);

    // Subscribed before the start, because this callback is what makes the microphone speak. If
    // the recording state were missed, nothing would play and the wait below would run into its
    // limit.
    auto stateWatch = engine->state().subscribe([&](const DictationState& state) {
        // The speaker begins once the take records, as a user talks once the key is down.
        if (state.isRecording()) microphone->speak();
        if (state.isRecording()) report.line("state: recording");
        if (state.isProcessing()) report.line("state: processing");
        if (state.isIdle()) report.line("state: idle");
    });
    auto liveWatch = engine->liveText().subscribe([&](const std::string& text) {
        if (!text.empty()) report.line("live: " + text);
    });

    const Steady::time_point pressed = Steady::now();
    // Set before the start runs, so the drain also covers a start that throws or is refused.
    drain.racesFrom = pressed;
    const std::optional<std::string> refused = run(
        *queue, engine->start(DictationOwner::app, false, [] { return true; }), 60s, "the start");
    // A text here is the reason for the refusal; an empty optional means the take has begun.
    if (refused) throw CheckFailure{*refused, "not_started"};
    const double startTime = report.since(pressed);
    if (const std::optional<std::string>& language = engine->offlineLanguage().value()) {
        report.line("route: on the device (" + *language + ")");
    } else {
        // The std::string in front is needed for the joining, as two plain literals cannot be
        // added.
        report.line(std::string("route: the service, ") +
                    (engine->usingStreaming() ? "parts sent while speaking"
                                              : "the whole take uploaded at the end") +
                    (engine->device() ? ", live text on the device" : ""));
    }

    // The key is held until the recording has played.
    std::atomic<bool> played = false;
    // waitUntilPlayed blocks, so it gets its own thread while this one keeps the queue running. If
    // the function leaves early, the jthread's destructor requests the stop and joins, before the
    // locals captured by reference go away.
    std::jthread listener([&](std::stop_token stop) {
        microphone->waitUntilPlayed(stop);
        played = true;
        // An empty job that gives the queue a reason to look at its condition again. It is posted
        // after played is set, so that look finds it true.
        queue->post([] {});
    });
    // The length of the speech and a minute more: 12.5 s of speech gives 72500 ms. The limit is
    // the same with --fast.
    const auto playLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(microphone->speechSeconds() + 60.0));
    if (!queue->runUntil([&] { return played.load(); }, playLimit)) {
        throw CheckFailure{"the recording did not play to its end", "timeout"};
    }
    // The key is let go a moment after the last word, as a user does.
    queue->runUntil([] { return false; }, 300ms);
    // Runs from the end of the start to the release, so it includes the 300 ms after the last
    // word.
    const double recordTime = report.since(pressed) - startTime;

    const Steady::time_point released = Steady::now();
    const std::optional<std::string> delivered =
        run(*queue, engine->finish("dictation", DictationOwner::app), 15min, "the finish");
    const double finishTime = report.since(released);

    // Both watches end here, so no late state or live line falls among the results.
    stateWatch.reset();
    liveWatch.reset();
    const DictationState state = engine->state().value();
    // Printed before the outcome is judged, so a failed take still shows its times.
    report.line("stages: start " + seconds(startTime) + ", recording " + seconds(recordTime) +
                ", stop to result " + seconds(finishTime));
    // Looked at before the missing text, so that a failed take reports its own message and code
    // and not the general no_text.
    if (const DictationState::Failed* failed = state.failedCase()) {
        throw CheckFailure{failed->failure.message, failed->failure.code};
    }
    if (!delivered) throw CheckFailure{"the take delivered no text", "no_text"};
    std::printf("delivered: %s\n", delivered->c_str());

    const std::vector<HistoryEntry> entries = account->history().entries();
    if (entries.empty()) throw CheckFailure{"the history holds no entry", "no_history"};
    // The account is new, so its history holds nothing from earlier runs. The reference stays
    // valid because entries is a local that outlives it.
    const HistoryEntry& entry = entries.front();
    std::printf("history: %s entry \"%s\"", entry.source.c_str(), entry.text.c_str());
    if (entry.heardText) std::printf(", heard \"%s\"", entry.heardText->c_str());
    std::printf("\n");
    // Printed for information only; jobs left over do not change the exit code.
    const std::size_t pending = account->pending().list(clock->date()).size();
    std::printf("pending jobs: %zu\n", pending);

    return 0;
}

}  // namespace
}  // namespace dovra::check

int main(int argc, char** argv) {
    using dovra::check::CheckFailure;
    // Catching everything here makes sure the stack unwinds: an exception that nobody catches may
    // end the process without running destructors, and the child and the scratch folder depend on
    // theirs. Both are gone by the time a handler prints.
    try {
        return dovra::check::check(dovra::check::parse(argc, argv));
    } catch (const CheckFailure& failure) {
        std::fprintf(stderr, "%s: %s (%s)\n", dovra::check::kProgram, failure.message.c_str(),
                     failure.code.c_str());
        if (failure.code == "usage") {
            std::fprintf(stderr, "usage: %s [--fast] FILE\n", dovra::check::kProgram);
        }
        return failure.exitCode;
    } catch (const dovra::APIError& error) {
        // Has a handler of its own so that the status and code of the answer are shown.
        std::fprintf(stderr, "%s: the service refused: %d (%s)\n", dovra::check::kProgram,
                     static_cast<int>(error.status), error.code.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s (%s)\n", dovra::check::kProgram, error.what(), "failed");
        return 1;
    }
}
