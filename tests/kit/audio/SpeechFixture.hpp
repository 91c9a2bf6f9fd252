#pragma once

// Synthetic speech with pauses, made at test time by espeak-ng and converted by sox to what a
// desktop microphone delivers (48 kHz stereo float), kept small.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace dovra::test {

// Runs a program with arguments (no shell) and waits for it; throws unless it exits with 0.
inline void runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot run " + arguments.front());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(arguments.front() + " failed");
    }
}

struct SpeechFixture {
    static constexpr int rate = 48000;
    static constexpr int channels = 2;
    std::vector<float> samples;  // interleaved
    std::filesystem::path wav;   // the same as a 48 kHz stereo float WAV file

    std::size_t frames() const { return samples.size() / channels; }
    double seconds() const { return static_cast<double>(frames()) / rate; }

    // The value of a channel at a time, silence outside the recording.
    float at(double t, int channel) const {
        const auto frame = static_cast<long long>(std::llround(t * rate));
        if (frame < 0 || static_cast<std::size_t>(frame) >= frames()) {
            return 0.0f;
        }
        return samples[static_cast<std::size_t>(frame) * channels +
                       static_cast<std::size_t>(channel)];
    }

    // Mono (channel average) at 16 kHz by taking every third frame, for envelopes.
    std::vector<std::int16_t> mono16k() const {
        std::vector<std::int16_t> out;
        for (std::size_t frame = 0; frame < frames(); frame += 3) {
            const float mix = 0.5f * (samples[frame * 2] + samples[frame * 2 + 1]);
            out.push_back(static_cast<std::int16_t>(std::lround(mix * 32767.0f)));
        }
        return out;
    }
};

// About three seconds: two phrases with a 0.7 s pause between them, 0.3 s of silence before
// and 0.4 s after.
inline SpeechFixture makeSpeechFixture(const std::filesystem::path& folder) {
    const std::filesystem::path voice = folder / "voice.wav";
    const std::filesystem::path raw = folder / "speech.f32";
    SpeechFixture fixture;
    fixture.wav = folder / "speech.wav";
    runProgram({"espeak-ng", "-m", "-w", voice.string(),
                "<speak>Go forward ten meters. <break time=\"700ms\"/> Then turn left.</speak>"});
    runProgram({"sox", voice.string(), "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32",
                "-t", "raw", raw.string(), "pad", "0.3", "0.4"});
    runProgram({"sox", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", "-t", "raw",
                raw.string(), fixture.wav.string()});
    std::ifstream in(raw, std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    fixture.samples.resize(bytes / sizeof(float));
    in.read(reinterpret_cast<char*>(fixture.samples.data()),
            static_cast<std::streamsize>(fixture.samples.size() * sizeof(float)));
    return fixture;
}

}  // namespace dovra::test
