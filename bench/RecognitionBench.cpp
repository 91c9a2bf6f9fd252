// On-device recognition: Moonshine (through sherpa-onnx, behind its voice detector) against
// pocketsphinx with Debian's English model, in the same run on the same recordings of
// pocketsphinx-testdata.
//
// - Accuracy: word errors over the LibriVox clips (case, punctuation and hyphens ignored)
//   through each backend. Goal: Moonshine at or under 5%.
// - Engines: model load time, real-time factor (decoding time ÷ audio length) at one and two
//   threads, and the peak resident memory the engine adds, each measured in a child process of
//   its own so one engine's memory does not hide the other's. Goal: Moonshine's factor at or
//   under 0.1 on one thread.
// - LiveCpu: CPU seconds per second of audio while speech streams through the recorder from a
//   virtual microphone into a live recogniser (partials on), beside the recorder alone. Goal:
//   Moonshine no worse than pocketsphinx.
// A smoke run (DOVRA_BENCH_SMOKE=1) uses goforward.raw alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pocketsphinx.h>
#include <poll.h>
#include <sherpa-onnx/c-api/c-api.h>
#include <spawn.h>
#include <sphinxbase/err.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchSizes.hpp"
#include "ProcessCpu.hpp"
#include "audio/StreamingRecorder.hpp"
#include "bench/baseline/PocketSphinxBackend.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/Task.hpp"
#include "platform/MoonshineBackend.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/PulseCaptureDevice.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "tests/audio/VirtualMicrophone.hpp"
#include "tests/support/SpokenWords.hpp"

extern char** environ;

namespace dovra::bench {
namespace {

using dovra::bench::millis;
using dovra::bench::smokeRun;

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// The clips measured: the LibriVox ones, or goforward.raw alone in a smoke run.
const std::vector<test::SpeechClip>& clips() {
    static const std::vector<test::SpeechClip> chosen = [] {
        std::vector<test::SpeechClip> found;
        if (!smokeRun()) found = test::libriVoxClips();
        if (found.empty()) {
            found.push_back({"goforward",
                             test::rawSamples(test::kGoForward),
                             {"go", "forward", "ten", "meters"}});
        }
        return found;
    }();
    return chosen;
}

double audioSeconds() {
    double seconds = 0;
    for (const auto& clip : clips()) seconds += static_cast<double>(clip.samples.size()) / 16000;
    return seconds;
}

template <typename Backend>
std::string hear(Backend& backend, std::vector<std::int16_t> samples) {
    samples.resize(samples.size() + 16000, 0);  // the pause after speaking
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const std::size_t count = std::min<std::size_t>(1600, samples.size() - at);
        backend.append(PcmBuffer::fromInt16(std::span(samples.data() + at, count)));
    }
    return backend.finish(120.0).value_or("");
}

template <typename Make>
double wordErrorRate(Make make) {
    std::size_t errors = 0, total = 0;
    for (const auto& clip : clips()) {
        auto backend = make();
        if (!backend) return -1;
        errors += test::wordErrors(clip.words, test::spokenWords(hear(*backend, clip.samples)));
        total += clip.words.size();
    }
    return static_cast<double>(errors) / static_cast<double>(total);
}

void Accuracy(benchmark::State& state) {
    double moonshine = 0, pocketsphinx = 0;
    for (auto _ : state) {
        moonshine = wordErrorRate([] { return MoonshineBackend::make("en-US"); });
        pocketsphinx = wordErrorRate([] { return PocketSphinxBackend::make("en-US"); });
    }
    if (moonshine < 0) state.SkipWithError("the recogniser is not laid out");
    state.counters["words"] = [] {
        std::size_t words = 0;
        for (const auto& clip : clips()) words += clip.words.size();
        return static_cast<double>(words);
    }();
    state.counters["moonshine_wer"] = moonshine;
    state.counters["pocketsphinx_wer"] = pocketsphinx;
    state.counters["wer_ratio"] = pocketsphinx > 0 ? moonshine / pocketsphinx : 0.0;
}

// What one engine cost in a child process of its own.
struct EngineCost {
    double loadSeconds = -1;
    double decodeSeconds = 0;
    double addedPeakMb = 0;
};

long residentKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return 0;
}

// Set in a measuring child: the engine it measures ("moonshine-1", "moonshine-2",
// "pocketsphinx"); the child reports on descriptor 3 and exits.
constexpr const char* kEngineChild = "DOVRA_BENCH_ENGINE_CHILD";
constexpr int kReportDescriptor = 3;

// Measures `engine` in a freshly started copy of this program, so the engine's memory is the
// only thing it adds, and answers what the copy reported. A fork of this process would not
// do: a child forked after the recogniser's threads ran can hang on a lock they held.
EngineCost inChild(const std::string& engine) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], kReportDescriptor);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, kEngineChild, std::strlen(kEngineChild)) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back(std::string(kEngineChild) + "=" + engine);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--benchmark_filter=^Engines/";
    char* argv[] = {program.data(), filter.data(), nullptr};
    pid_t child = -1;
    const int spawned =
        ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    EngineCost cost;
    if (spawned != 0) {
        ::close(pipe[0]);
        return cost;
    }
    // Bounded all the same, so a broken engine cannot stall the run.
    pollfd ready{pipe[0], POLLIN, 0};
    if (::poll(&ready, 1, 180'000) != 1 ||
        ::read(pipe[0], &cost, sizeof cost) != static_cast<ssize_t>(sizeof cost)) {
        cost = {};
        ::kill(child, SIGKILL);
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return cost;
}

double since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

EngineCost moonshineCost(int threads) {
    EngineCost cost;
    const auto root = MoonshineBackend::modelRoot();
    if (!root) return cost;
    const std::string encoder = *root / "model/encoder_model.onnx";
    const std::string decoder = *root / "model/decoder_model_merged.onnx";
    const std::string tokens = *root / "model/tokens.txt";
    SherpaOnnxOfflineRecognizerConfig config;
    std::memset(&config, 0, sizeof config);
    config.feat_config.sample_rate = 16000;
    config.feat_config.feature_dim = 80;
    config.model_config.moonshine.encoder = encoder.c_str();
    config.model_config.moonshine.merged_decoder = decoder.c_str();
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = threads;
    config.model_config.provider = "cpu";
    config.decoding_method = "greedy_search";
    auto start = Steady::now();
    const SherpaOnnxOfflineRecognizer* recognizer = SherpaOnnxCreateOfflineRecognizer(&config);
    if (recognizer == nullptr) return cost;
    cost.loadSeconds = since(start);
    for (const auto& clip : clips()) {
        std::vector<float> samples(clip.samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = clip.samples[i] / 32768.0F;
        start = Steady::now();
        const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
        SherpaOnnxAcceptWaveformOffline(stream, 16000, samples.data(),
                                        static_cast<int32_t>(samples.size()));
        SherpaOnnxDecodeOfflineStream(recognizer, stream);
        SherpaOnnxDestroyOfflineRecognizerResult(SherpaOnnxGetOfflineStreamResult(stream));
        SherpaOnnxDestroyOfflineStream(stream);
        cost.decodeSeconds += since(start);
    }
    SherpaOnnxDestroyOfflineRecognizer(recognizer);
    return cost;
}

EngineCost pocketsphinxCost() {
    EngineCost cost;
    err_set_logfp(nullptr);
    const fs::path model = "/usr/share/pocketsphinx/model/en-us";
    auto start = Steady::now();
    cmd_ln_t* config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model / "en-us").c_str(), "-lm",
                    (model / "en-us.lm.bin").c_str(), "-dict",
                    (model / "cmudict-en-us.dict").c_str(), "-logfn", "/dev/null", nullptr);
    ps_decoder_t* decoder = config != nullptr ? ps_init(config) : nullptr;
    if (decoder == nullptr) return cost;
    cost.loadSeconds = since(start);
    for (const auto& clip : clips()) {
        start = Steady::now();
        ps_start_utt(decoder);
        ps_process_raw(decoder, clip.samples.data(), clip.samples.size(), FALSE, TRUE);
        ps_end_utt(decoder);
        benchmark::DoNotOptimize(ps_get_hyp(decoder, nullptr));
        cost.decodeSeconds += since(start);
    }
    ps_free(decoder);
    cmd_ln_free_r(config);
    return cost;
}

// In a measuring child: measures its engine, reports it and ends the process.
[[noreturn]] void reportAsChild(const std::string& engine) {
    const long before = residentKb("VmRSS:");
    EngineCost cost = engine == "pocketsphinx"  ? pocketsphinxCost()
                      : engine == "moonshine-2" ? moonshineCost(2)
                                                : moonshineCost(1);
    cost.addedPeakMb = static_cast<double>(residentKb("VmHWM:") - before) / 1024.0;
    (void)!::write(kReportDescriptor, &cost, sizeof cost);
    ::_exit(0);
}

void Engines(benchmark::State& state) {
    if (const char* engine = std::getenv(kEngineChild)) reportAsChild(engine);
    EngineCost one, two, baseline;
    for (auto _ : state) {
        one = inChild("moonshine-1");
        two = inChild("moonshine-2");
        baseline = inChild("pocketsphinx");
    }
    if (one.loadSeconds < 0 || baseline.loadSeconds < 0) {
        state.SkipWithError("an engine could not be loaded");
        return;
    }
    const double audio = audioSeconds();
    state.counters["audio_s"] = audio;
    state.counters["moonshine_rtf_1t"] = one.decodeSeconds / audio;
    state.counters["moonshine_rtf_2t"] = two.decodeSeconds / audio;
    state.counters["pocketsphinx_rtf"] = baseline.decodeSeconds / audio;
    state.counters["rtf_ratio_1t"] = one.decodeSeconds / baseline.decodeSeconds;
    state.counters["moonshine_load_s"] = one.loadSeconds;
    state.counters["pocketsphinx_load_s"] = baseline.loadSeconds;
    state.counters["moonshine_peak_mb"] = one.addedPeakMb;
    state.counters["pocketsphinx_peak_mb"] = baseline.addedPeakMb;
    state.counters["peak_extra_mb"] = one.addedPeakMb - baseline.addedPeakMb;
}

// CPU seconds per audio second of one take played into the microphone, recorded, and heard live
// by the recogniser `make` gives (none: the recorder alone). The recogniser is warm first.
template <typename Make>
double liveCpu(test::VirtualMicrophone& microphone, const fs::path& speech, double seconds,
               Make make) {
    if (auto warm = make()) {
        warm->append(PcmBuffer::fromInt16(std::vector<std::int16_t>(16000, 0)));
        warm->finish(120.0);
    }
    auto queue = std::make_shared<ManualMainQueue>();
    auto clock = std::make_shared<SystemClock>();
    auto temp = std::make_shared<PrivateTempDir>(microphone.folder() / "private");
    auto device = std::make_shared<PulseCaptureDevice>(microphone.server());
    auto recorder = std::make_shared<StreamingRecorder>(device, queue, clock, temp);
    std::shared_ptr<DeviceRecognizer> recognizer;
    if (auto backend = make()) recognizer = std::make_shared<DeviceRecognizer>(backend);
    recorder->start(recognizer);
    const double before = processCpuSeconds();
    const pid_t playback = microphone.startPlaying(speech);
    queue->runUntil([&] { return test::VirtualMicrophone::finished(playback); },
                    std::chrono::seconds(static_cast<int>(seconds) + 60));
    auto stopped = spawnMain(*queue, recorder->stop());
    queue->runUntil([&] { return stopped.isDone(); });
    if (recognizer) benchmark::DoNotOptimize(recognizer->finish(120.0));
    return (processCpuSeconds() - before) / seconds;
}

void LiveCpu(benchmark::State& state) {
    std::optional<test::VirtualMicrophone> microphone;
    try {
        microphone.emplace();
    } catch (const std::exception& error) {
        state.SkipWithError((std::string("no virtual microphone: ") + error.what()).c_str());
        return;
    }
    // The clips one after the other with a pause between, as one take.
    std::vector<std::int16_t> take;
    for (const auto& clip : clips()) {
        take.insert(take.end(), clip.samples.begin(), clip.samples.end());
        take.resize(take.size() + 8000, 0);
    }
    const fs::path raw = microphone->folder() / "speech.raw";
    const fs::path wav = microphone->folder() / "speech.wav";
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(take.data()),
                  static_cast<std::streamsize>(take.size() * 2));
    }
    microphone->run({"sox", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-t", "raw",
                     raw.string(), wav.string()});
    const double seconds = static_cast<double>(take.size()) / 16000;
    double alone = 0, moonshine = 0, pocketsphinx = 0;
    for (auto _ : state) {
        alone = liveCpu(*microphone, wav, seconds,
                        [] { return std::shared_ptr<DeviceRecognitionBackend>(); });
        moonshine = liveCpu(*microphone, wav, seconds, [] {
            return std::shared_ptr<DeviceRecognitionBackend>(MoonshineBackend::make("en-US"));
        });
        pocketsphinx = liveCpu(*microphone, wav, seconds, [] {
            return std::shared_ptr<DeviceRecognitionBackend>(PocketSphinxBackend::make("en-US"));
        });
    }
    state.counters["audio_s"] = seconds;
    state.counters["recorder_cpu_per_s"] = alone;
    state.counters["moonshine_cpu_per_s"] = moonshine;
    state.counters["pocketsphinx_cpu_per_s"] = pocketsphinx;
    state.counters["cpu_ratio"] = pocketsphinx > 0 ? moonshine / pocketsphinx : 0.0;
}

const bool registered = [] {
    if (!fs::exists(test::kGoForward)) return false;
    benchmark::RegisterBenchmark("Accuracy", Accuracy)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("Engines", Engines)->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("LiveCpu", LiveCpu)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace
}  // namespace dovra::bench
