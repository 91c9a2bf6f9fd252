/*
 * Encodes 16-bit speech samples into AAC, either into a file or into memory. Both ways open a
 * writer through the same two-step fallback and feed it in bounded chunks. Memory encoding then
 * pads short audio with silence before taking the bytes, and a caller feeding its own memory
 * writer can use that ending alone.
 */
#include "audio/AACEncoder.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "audio/RecorderError.hpp"
#include "platform/AacFileWriter.hpp"

namespace dovra {
namespace {

// The bit rate first, then the encoder's own choice.
template <typename Open>
std::unique_ptr<AacFileWriter> openWithFallback(Open open,
                                                const std::function<void()>& afterFailure) {
    // Only an AacWriterError leads to the second attempt; other exceptions pass straight through.
    // The cleanup runs after each refused attempt, and if both are refused the second error is the
    // one thrown.
    std::exception_ptr last;
    for (std::optional<int> bitRate :
         {std::optional<int>(AACEncoder::bitRate), std::optional<int>()}) {
        AacWriterSettings settings;
        settings.sampleRate = AACEncoder::sampleRate;
        settings.channels = 1;
        settings.bitRate = bitRate;
        try {
            return open(settings);
        } catch (const AacWriterError&) {
            last = std::current_exception();
            afterFailure();
        }
    }
    std::rethrow_exception(last);
}

// 40000 samples at 16 kHz go out as 16000, 16000 and 8000; an empty span writes nothing.
void writeChunked(AacFileWriter& writer, std::span<const std::int16_t> samples) {
    for (std::size_t start = 0; start < samples.size(); start += AACEncoder::chunkFrames) {
        writer.write(
            samples.subspan(start, std::min(AACEncoder::chunkFrames, samples.size() - start)));
    }
}

}  // namespace

std::unique_ptr<AacFileWriter> AACEncoder::openWriter(const std::filesystem::path& path) {
    return openWithFallback(
        [&](const AacWriterSettings& settings) { return AacFileWriter::toFile(path, settings); },
        [&] {
            // A removal error is ignored so that it cannot replace the encoder's own.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        });
}

std::unique_ptr<AacFileWriter> AACEncoder::openMemoryWriter() {
    return openWithFallback(
        [](const AacWriterSettings& settings) { return AacFileWriter::toMemory(settings); }, [] {});
}

void AACEncoder::writeSamples(std::span<const std::int16_t> samples,
                              const std::filesystem::path& path) {
    std::unique_ptr<AacFileWriter> writer = openWriter(path);
    writeChunked(*writer, samples);
    writer->finish();
}

Bytes AACEncoder::encode(std::span<const std::int16_t> samples, double minimumSeconds) {
    std::unique_ptr<AacFileWriter> writer = openMemoryWriter();
    writeChunked(*writer, samples);
    return finishMemory(*writer, minimumSeconds);
}

Bytes AACEncoder::finishMemory(AacFileWriter& writer, double minimumSeconds) {
    double wanted = minimumSeconds * sampleRate;
    std::size_t target = 0;
    if (wanted > 0) {
        // The limit is applied before the cast, since converting a double too large for the
        // integer type is undefined. Fractions are cut off: 0.5 s gives 8000 samples. Zero,
        // negative and NaN lengths ask for no padding.
        target = wanted >= static_cast<double>(std::numeric_limits<std::int32_t>::max())
                     ? static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                     : static_cast<std::size_t>(wanted);
    }
    const auto written = static_cast<std::size_t>(writer.framesWritten());
    // Comparing first keeps the unsigned subtraction from wrapping when the audio is already long
    // enough. With 4000 frames written and 1.5 s wanted, 20000 are missing: one zeroed buffer of
    // 16000 serves for writes of 16000 and 4000.
    if (written < target) {
        std::vector<std::int16_t> silence(std::min(target - written, chunkFrames), 0);
        for (std::size_t left = target - written; left > 0;) {
            std::size_t count = std::min(left, silence.size());
            writer.write(std::span<const std::int16_t>(silence.data(), count));
            left -= count;
        }
    }
    Bytes bytes = writer.takeBytes();
    if (bytes.empty()) {
        throw RecorderError(RecorderError::Kind::unavailable);
    }
    return bytes;
}

}  // namespace dovra
