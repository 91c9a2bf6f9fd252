#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Bytes.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {

// Why audio could not be decoded.
class AudioDecoderError : public std::runtime_error {
public:
    enum class Kind {
        notMedia,    // the file cannot be opened or is no media file we can read (empty, text)
        noAudio,     // a media file without an audio track
        noDecoder,   // the audio track's codec or sample layout cannot be decoded or converted
        readFailed,  // reading or decoding failed part way
    };
    AudioDecoderError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// A whole file decoded.
struct DecodedAudio {
    std::vector<std::int16_t> samples;  // 16 kHz mono
    std::optional<double> containerDuration;

    double duration() const { return static_cast<double>(samples.size()) / kSpeechSampleRate; }
};

// Decodes the first audio track of any file FFmpeg reads into 16 kHz mono signed 16-bit
// samples, block by block, so long files never sit in memory whole. Reads only the file or
// bytes given (no network, no other files a playlist names). No single allocation may pass a
// bound, whatever sizes a header declares: such a file is not media we read.
//
// Not synchronised: one thread at a time. Decoders are independent of one another.
class AudioDecoder {
public:
    // Opens and probes; throws AudioDecoderError (notMedia, noAudio, noDecoder).
    static std::unique_ptr<AudioDecoder> openFile(const std::filesystem::path& path);
    static std::unique_ptr<AudioDecoder> openBytes(Bytes bytes);

    // Reads a whole file or byte string.
    static DecodedAudio decodeFile(const std::filesystem::path& path);
    static DecodedAudio decodeBytes(Bytes bytes);

    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // The duration the container states, in seconds; nullopt when it states none.
    std::optional<double> containerDuration() const;

    // Decodes the next block and appends its samples to `out` (possibly none). Answers false
    // once the stream has ended and everything is out. Throws AudioDecoderError(readFailed), or
    // noDecoder for a block larger than decoding may allocate.
    bool readNext(std::vector<std::int16_t>& out);

private:
    struct Impl;
    explicit AudioDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
