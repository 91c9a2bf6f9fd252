#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/Bytes.hpp"

namespace dovra {

class AacFileWriter;
class SampleSource;

// The rest of a segmented take (the audio after the newest cut) encoded while it is still
// being recorded, so that the stop only has the last moments to encode. The file is the
// same as encoding the rest at once: AAC frames are filled the same whatever the pieces.
//
// The streamer's watcher feeds it; the finish takes it over from any thread. One lock
// serialises them, so a finish waits for a feed in progress and a feed after the finish does
// nothing. A discard never waits: it only marks the encoding, and a feed in progress stops at
// its next piece. Memory only: nothing is written to disk.
class RestEncoder {
public:
    // Encodes the samples from `offset` on; the writer opens at the first feed.
    explicit RestEncoder(std::size_t offset);
    ~RestEncoder();
    RestEncoder(const RestEncoder&) = delete;
    RestEncoder& operator=(const RestEncoder&) = delete;

    // The sample at which the rest begins.
    std::size_t offset() const { return offset_; }

    // Encodes what `source` has stored past what was encoded. False once the encoding is of
    // no further use: discarded, finished or failed. Never throws.
    bool feed(const SampleSource& source);

    // Encodes what is left of `source`, pads the rest with zero samples up to
    // `minimumSeconds` and answers the file; none when the encoding failed or was discarded
    // or finished before (the caller then encodes the rest at once). Never throws.
    std::optional<Bytes> finish(const SampleSource& source, double minimumSeconds);

    // Drops the encoding: a newer cut, or a take that is over. Never blocks.
    void discard();

    // Samples encoded so far, counted from `offset`.
    std::size_t encoded() const;

private:
    // False when discarded on the way.
    bool feedLocked(const SampleSource& source);

    const std::size_t offset_;
    mutable std::mutex lock_;
    std::unique_ptr<AacFileWriter> writer_;
    std::size_t encoded_ = 0;
    bool over_ = false;
    std::atomic<bool> discarded_ = false;
};

}  // namespace dovra
