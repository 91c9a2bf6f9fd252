#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "foundation/Bytes.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {

class AacFileWriter;

// Turns 16 kHz mono signed 16-bit samples into AAC ".m4a" files: every AAC file of the
// recorders, the segment streamer and the splitter. 32 kbit/s is asked for first; an encoder
// that refuses it gets its own default. Stateless; safe from any thread.
class AACEncoder {
public:
    AACEncoder() = delete;

    static constexpr int sampleRate = kSpeechSampleRate;
    static constexpr int bitRate = 32000;
    // Most frames handed to the writer at once.
    static constexpr std::size_t chunkFrames = kSpeechSampleRate;
    // Samples in one AAC frame. A file's last frame is padded out to this length, and a
    // decoder hands the padding on; only a piece that fills its last frame comes back as long
    // as it went in.
    static constexpr std::size_t frameSamples = 1024;

    // A writer for the file at `path` (with the bit rate, then without; whatever a failed
    // attempt left is removed). Throws the last attempt's AacWriterError.
    static std::unique_ptr<AacFileWriter> openWriter(const std::filesystem::path& path);
    // The same, writing into memory.
    static std::unique_ptr<AacFileWriter> openMemoryWriter();

    // Writes `samples` into a finished file at `path`. Throws AacWriterError.
    static void writeSamples(std::span<const std::int16_t> samples,
                             const std::filesystem::path& path);

    // The bytes of an ".m4a" file of `samples`, padded with zero samples up to
    // `minimumSeconds`. Encodes in memory (no file). Throws AacWriterError, or
    // RecorderError(unavailable) when nothing came out.
    static Bytes encode(std::span<const std::int16_t> samples, double minimumSeconds);
    // The same ending for a memory writer fed piece by piece: pads what it was given with
    // zero samples up to `minimumSeconds` and answers its file.
    static Bytes finishMemory(AacFileWriter& writer, double minimumSeconds);
};

}  // namespace dovra
