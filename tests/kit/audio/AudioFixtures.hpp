#pragma once

// Signals, WAV files and envelope measures for the audio tests. Everything is generated, so
// the fixtures stay small and exact.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace dovra::test {

// A tone at `hz` with a peak of `amplitude` sample units.
inline std::vector<std::int16_t> tone(double seconds, double hz, double amplitude,
                                      int rate = 16000) {
    auto count = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::int16_t>(std::lround(
            amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
    }
    return samples;
}

// Quiet room noise: uniform in [-amplitude, amplitude], seeded.
inline std::vector<std::int16_t> hiss(double seconds, int amplitude, unsigned seed = 7,
                                      int rate = 16000) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> spread(-amplitude, amplitude);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
    for (auto& sample : samples) sample = static_cast<std::int16_t>(spread(random));
    return samples;
}

// Something like speech for envelope purposes: two harmonics under a 4 Hz syllable envelope
// that never drops to a pause, so a burst holds no quiet run of its own.
inline std::vector<std::int16_t> speechLike(double seconds, unsigned seed = 1, int rate = 16000) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(-300, 300);
    auto count = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        double t = static_cast<double>(i) / rate;
        double envelope = 0.35 + 0.65 * std::fabs(std::sin(std::numbers::pi * 4 * t));
        double voice = std::sin(2 * std::numbers::pi * 180 * t) +
                       0.5 * std::sin(2 * std::numbers::pi * 720 * t);
        samples[i] =
            static_cast<std::int16_t>(std::lround(9000 * envelope * voice + jitter(random)));
    }
    return samples;
}

inline void append(std::vector<std::int16_t>& to, const std::vector<std::int16_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// The bytes of a 16-bit PCM WAV file. The header states whatever rate it is given, as a
// damaged or hostile file may.
inline std::string wavBytes(std::span<const std::int16_t> samples, std::uint32_t rate = 16000,
                            int channels = 1) {
    std::string out;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.append("RIFF");
    put32(36 + dataBytes);
    out.append("WAVEfmt ");
    put32(16);
    put16(1);
    put16(static_cast<std::uint16_t>(channels));
    put32(rate);
    put32(rate * static_cast<std::uint32_t>(channels) *
          2);  // wraps for absurd rates, as such files do
    put16(static_cast<std::uint16_t>(channels * 2));
    put16(16);
    out.append("data");
    put32(dataBytes);
    for (std::int16_t s : samples) put16(static_cast<std::uint16_t>(s));
    return out;
}

// A 16-bit PCM WAV file of interleaved samples.
inline void writeWav(const std::filesystem::path& path, std::span<const std::int16_t> samples,
                     int rate = 16000, int channels = 1) {
    std::ofstream(path, std::ios::binary)
        << wavBytes(samples, static_cast<std::uint32_t>(rate), channels);
}

// The middle half of a signal, clear of the ramps at its ends.
inline std::span<const std::int16_t> middleHalf(std::span<const std::int16_t> samples) {
    const std::size_t from = samples.size() / 4;
    return samples.subspan(from, samples.size() * 3 / 4 - from);
}

// Zero crossings per second of a tone.
inline double crossingsPerSecond(std::span<const std::int16_t> samples, int rate = 16000) {
    int crossings = 0;
    int sign = 0;
    for (const std::int16_t sample : samples) {
        // A little hysteresis so coding noise near zero is not counted.
        const int now = sample > 300 ? 1 : sample < -300 ? -1 : 0;
        if (now != 0) {
            if (sign != 0 && now != sign) ++crossings;
            sign = now;
        }
    }
    return crossings / (static_cast<double>(samples.size()) / rate);
}

// RMS of consecutive windows of `window` samples.
inline std::vector<double> envelope(std::span<const std::int16_t> samples,
                                    std::size_t window = 800) {
    std::vector<double> result;
    for (std::size_t start = 0; start + window <= samples.size(); start += window) {
        double sum = 0;
        for (std::size_t i = start; i < start + window; ++i) sum += double(samples[i]) * samples[i];
        result.push_back(std::sqrt(sum / static_cast<double>(window)));
    }
    return result;
}

// Pearson correlation over the common length.
inline double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    std::size_t n = std::min(a.size(), b.size());
    if (n < 2) return 0;
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= static_cast<double>(n);
    mb /= static_cast<double>(n);
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

inline double rms(std::span<const std::int16_t> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (std::int16_t s : samples) sum += double(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Power of `hz` in the samples (Goertzel), normalised by length.
inline double powerAt(std::span<const std::int16_t> samples, double hz, int rate = 16000) {
    double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (std::int16_t x : samples) {
        double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double n = static_cast<double>(samples.size());
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (n * n);
}

// Runs a command line through the shell; answers its standard output, or fails the test.
inline std::string runTool(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char chunk[4096];
    while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace dovra::test
