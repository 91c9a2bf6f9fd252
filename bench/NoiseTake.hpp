#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"

namespace dovra::bench {

// Runs a tool to its end; throws when it fails.
inline void runTool(const std::string& program, const std::vector<std::string>& arguments) {
    dovra::test::ChildProcess child(program, arguments);
    const std::optional<int> status = child.waitForExit(std::chrono::minutes(10));
    if (!status || *status != 0) throw std::runtime_error(program + " failed");
}

// `seconds` of 3 s noise bursts each followed by a 2 s pause (speech-like), as a 16 kHz mono
// AAC file "<name>.m4a" in `folder`.
inline std::filesystem::path noiseTake(const std::filesystem::path& folder, long seconds,
                                       const std::string& name) {
    const std::filesystem::path wav = folder / (name + ".wav");
    const std::filesystem::path m4a = folder / (name + ".m4a");
    runTool("sox",
            {"-n", "-r", "16000", "-b", "16", "-c", "1", wav.string(), "synth", "3", "pinknoise",
             "vol", "0.3", "pad", "0", "2", "repeat", std::to_string(seconds / 5 - 1)});
    runTool("ffmpeg", {"-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "aac", "-b:a", "32k",
                       m4a.string()});
    std::filesystem::remove(wav);
    return m4a;
}

}  // namespace dovra::bench
