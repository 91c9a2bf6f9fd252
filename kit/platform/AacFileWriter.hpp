#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "foundation/Bytes.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {

class PcmBuffer;

// Why an AAC file could not be opened or written.
class AacWriterError : public std::runtime_error {
public:
    enum class Kind {
        settings,  // the encoder refused the settings (rate, channels, bit rate)
        open,      // the file could not be opened
        write,     // encoding or writing failed
        finished,  // written to after finish
    };
    AacWriterError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// What the writer encodes. Input is always signed 16-bit interleaved at this rate and
// channel count.
struct AacWriterSettings {
    int sampleRate = kSpeechSampleRate;
    int channels = 1;
    // Bits per second; none lets the encoder choose.
    std::optional<int> bitRate = 32000;

    bool operator==(const AacWriterSettings&) const = default;
};

// Writes AAC audio in an MPEG-4 (".m4a") file, to a path or into memory, as samples arrive.
// The file is complete only after `finish` (the index goes at the end); destroying an
// unfinished writer finishes it, ignoring errors.
//
// Not synchronised: one thread at a time (a sample buffer calls it under its lock). Writers
// are independent of one another.
class AacFileWriter {
public:
    // Writes to `path`: an existing file (the private temporary folder made it, mode 0600)
    // is truncated, a missing one created with mode 0600; links are not followed. Throws
    // AacWriterError.
    static std::unique_ptr<AacFileWriter> toFile(const std::filesystem::path& path,
                                                 const AacWriterSettings& settings = {});
    // Writes into memory; `takeBytes` hands the file over after `finish`.
    static std::unique_ptr<AacFileWriter> toMemory(const AacWriterSettings& settings = {});

    ~AacFileWriter();
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    const AacWriterSettings& settings() const;

    // Encodes interleaved samples (a whole number of frames). Throws AacWriterError; after a
    // failure the writer is finished and refuses further writes.
    void write(std::span<const std::int16_t> samples);
    // The same for a buffer in the writer's format (int16, its rate and channels,
    // interleaved), else std::invalid_argument.
    void write(const PcmBuffer& buffer);

    // Encodes what is left and writes the index. Idempotent; throws AacWriterError when the
    // end could not be written (the file is then unusable).
    void finish();
    bool finished() const;

    // Frames handed to `write` so far.
    std::int64_t framesWritten() const;

    // The whole file of a memory writer (finishing it first); empty for a file writer.
    // Later calls answer empty.
    Bytes takeBytes();

private:
    struct Impl;
    explicit AacFileWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
