/*
 * Times the encoding of generated 48 kHz stereo audio to an AAC file in two ways: in process
 * through the converter and sample buffer, and by piping the same samples to an ffmpeg child
 * process. Both benchmarks take the audio length in seconds as their argument and start a fresh
 * Generator inside the timed span, so the cost of making the signal falls on both. The first
 * leaves its mean time per length in kitSeconds, and the second divides its own time by that, so
 * the first has to run earlier.
 */
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"

#include "audio/AACEncoder.hpp"
#include "audio/SampleBuffer.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "platform/AacFileWriter.hpp"
#include "platform/AudioConverter.hpp"
#include "platform/PcmBuffer.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kInputRate = 48000;
constexpr std::size_t kTapFrames = 4096;

// 48 kHz stereo float made on the fly: a voice-like pair of tones under a slow envelope,
// different in each channel. Recurrences instead of sin() keep generation cheap beside the
// work measured.
class Generator {
public:
    // The next `frames` interleaved stereo frames.
    void fill(float* out, std::size_t frames) {
        // The oscillators live in members, so successive calls continue the waves without a jump
        // between blocks.
        for (std::size_t i = 0; i < frames; ++i) {
            double a = s1_;
            double b = s2_;
            // With e_ swinging between -1 and 1 the envelope runs from 0.2 to 0.6; the tone
            // weights add up to 0.9, so peaks stay near 0.54, inside float full scale.
            double envelope = 0.2 + 0.2 * (1 + e_);
            out[2 * i] = static_cast<float>(envelope * (0.6 * a + 0.3 * b));
            out[2 * i + 1] = static_cast<float>(envelope * (0.3 * a + 0.6 * b));
            step(s1_, c1_, k1_);
            step(s2_, c2_, k2_);
            step(e_, ce_, ke_);
        }
    }

private:
    // sin(n·w) by the rotation x[n+1] = 2cos(w)·x[n] − x[n−1].
    static void step(double& current, double& previous, double k) {
        double next = k * current - previous;
        previous = current;
        current = next;
    }
    static double k(double hz) { return 2 * std::cos(2 * std::numbers::pi * hz / kInputRate); }
    // The sample before time zero, sin(-w). With the current value 0, the first step gives k * 0 +
    // sin(w), which starts the recurrence.
    static double back(double hz) { return -std::sin(2 * std::numbers::pi * hz / kInputRate); }

    double s1_ = 0, c1_ = back(190), k1_ = k(190);
    double s2_ = 0, c2_ = back(1230), k2_ = k(1230);
    double e_ = 0, ce_ = back(3.1), ke_ = k(3.1);
};

// Keyed by audio length in seconds. A length the kit benchmark has not run has no entry, and the
// ffmpeg benchmark then leaves out its comparison.
std::map<long, double> kitSeconds;  // wall time of the kit's pipeline per size

// The recorder's path: tap-sized buffers through the converter into the take's sample buffer,
// which keeps up to 615 s in memory and writes every sample to the AAC file.
void BM_KitPipeline(benchmark::State& state) {
    const long seconds = state.range(0);
    const auto totalFrames = static_cast<std::size_t>(seconds) * kInputRate;
    dovra::bench::BenchFolder scratch;
    // Declared after scratch, so it is destroyed before the folder that contains it.
    dovra::PrivateTempDir temp(scratch.path() / "private");
    const dovra::PcmFormat input{dovra::SampleFormat::float32, kInputRate, 2, true};
    double wall = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::filesystem::path file = temp.createFile("dovra-", ".m4a");
        dovra::SampleBuffer buffer(dovra::SampleBuffer::recorderMemoryLimit,
                                   dovra::AACEncoder::openWriter(file));
        dovra::AudioConverter converter(input);
        dovra::PcmBuffer tap(input, kTapFrames);
        dovra::PcmBuffer converted(dovra::PcmFormat::capture(),
                                   converter.maxOutputFrames(kTapFrames) + 32);
        Generator generator;
        for (std::size_t done = 0; done < totalFrames; done += kTapFrames) {
            // The last buffer may be short: 5 s is 240000 frames, which makes 58 full buffers and
            // one of 2432 frames.
            std::size_t frames = std::min(kTapFrames, totalFrames - done);
            tap.setFrameLength(frames);
            generator.fill(tap.float32Samples().data(), frames);
            converter.convert(tap, converted);
            buffer.append(converted);
        }
        // Closing the file is inside the timed span, as waiting for ffmpeg to exit is in the other
        // benchmark, and it comes before the size is read.
        if (!buffer.closeFile()) state.SkipWithError("the AAC file was not finished");
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["file_kB"] = static_cast<double>(std::filesystem::file_size(file)) / 1000;
        std::filesystem::remove(file);
    }
    kitSeconds[seconds] = wall / static_cast<double>(state.iterations());
    state.counters["x_realtime"] = static_cast<double>(seconds) / kitSeconds[seconds];
}

// Baseline: the same samples piped to the ffmpeg command line, converted and encoded by it.
void BM_FfmpegCommandLine(benchmark::State& state) {
    const long seconds = state.range(0);
    const auto totalFrames = static_cast<std::size_t>(seconds) * kInputRate;
    dovra::bench::BenchFolder scratch;
    std::string output = (scratch.path() / "cli.m4a").string();
    // If ffmpeg exits early, writing to the pipe would otherwise kill this process; with the
    // signal ignored, write fails and the loop below sets broken.
    std::signal(SIGPIPE, SIG_IGN);
    double wall = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int fds[2];
        // Close-on-exec keeps the child from inheriting the write end, which would hold its own
        // input open forever. The copy that dup2 makes on descriptor 0 does not carry the flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Options before -i describe the raw input, those after it the output: 16 kHz mono AAC at
        // 32 kbit/s. -y lets a later iteration overwrite the file.
        std::vector<std::string> args = {
            "ffmpeg", "-hide_banner", "-loglevel", "error", "-f",    "f32le", "-ar", "48000", "-ac",
            "2",      "-i",           "pipe:0",    "-ar",   "16000", "-ac",   "1",   "-c:a",  "aac",
            "-b:a",   "32k",          "-f",        "ipod",  "-y",    output};
        // These pointers refer into args, which must stay unchanged until the spawn returns.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int spawned = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        // posix_spawnp returns an error number instead of setting errno, so anything but zero is a
        // failure.
        if (spawned != 0) {
            ::close(fds[1]);
            state.SkipWithError("cannot start ffmpeg");
            return;
        }
        Generator generator;
        std::vector<float> block(kTapFrames * 2);
        bool broken = false;
        for (std::size_t done = 0; done < totalFrames && !broken; done += kTapFrames) {
            std::size_t frames = std::min(kTapFrames, totalFrames - done);
            generator.fill(block.data(), frames);
            const auto* bytes = reinterpret_cast<const char*>(block.data());
            std::size_t left = frames * 2 * sizeof(float);
            // A write may take just part of the block, 32768 bytes when full, so the rest is
            // offered again. A full pipe blocks here, which holds the generator to ffmpeg's pace.
            while (left > 0) {
                ssize_t written = ::write(fds[1], bytes, left);
                if (written < 0) {
                    if (errno == EINTR) continue;
                    broken = true;
                    break;
                }
                bytes += written;
                left -= static_cast<std::size_t>(written);
            }
        }
        ::close(fds[1]);
        // The write end has to be closed before this wait: ffmpeg finishes at end of input, so
        // waiting first would hang. A broken run is waited for too, which leaves no zombie.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (broken || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["file_kB"] = static_cast<double>(std::filesystem::file_size(output)) / 1000;
    }
    double cli = wall / static_cast<double>(state.iterations());
    state.counters["x_realtime"] = static_cast<double>(seconds) / cli;
    // Above 1: the kit's pipeline is faster than the command line.
    if (auto kit = kitSeconds.find(seconds); kit != kitSeconds.end() && kit->second > 0) {
        state.counters["cli_time_over_kit_time"] = cli / kit->second;
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    // By the 615 s limit, the 5 s take fits in memory and the 3600 s take goes beyond it.
    dovra::bench::applySizes(b, {5, 3600});
    // Real time matters because ffmpeg's work happens in another process and would be missing from
    // this one's CPU time.
    b->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
}

// Registered first because benchmarks run in registration order by default, and the next one reads
// kitSeconds.
BENCHMARK(BM_KitPipeline)->Apply(sizes);
BENCHMARK(BM_FfmpegCommandLine)->Apply(sizes);

}  // namespace
