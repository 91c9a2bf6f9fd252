/*
 * Encodes a take's tail piece by piece into one in-memory AAC writer, each feed resuming at
 * offset_ plus encoded_. feed and finish share feedLocked under lock_, and over_ makes the first
 * failure, discard noticed or finish the last use of the writer. discard touches only the atomic
 * flag, so it needs no lock.
 */
#include "dictation/RestEncoder.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "audio/AACEncoder.hpp"
#include "audio/SampleSource.hpp"
#include "foundation/Log.hpp"
#include "platform/AacFileWriter.hpp"

namespace dovra {

RestEncoder::RestEncoder(std::size_t offset) : offset_(offset) {}

RestEncoder::~RestEncoder() = default;

bool RestEncoder::feedLocked(const SampleSource& source) {
    if (discarded_.load()) return false;
    const std::vector<std::int16_t> fresh = source.samples(offset_ + encoded_, std::nullopt);
    // Opened even when no new samples came, so a true result guarantees finish a writer to close.
    if (!writer_) writer_ = AACEncoder::openMemoryWriter();
    const std::span<const std::int16_t> all(fresh);
    for (std::size_t start = 0; start < all.size(); start += AACEncoder::chunkFrames) {
        if (discarded_.load()) return false;
        const auto piece =
            all.subspan(start, std::min(AACEncoder::chunkFrames, all.size() - start));
        writer_->write(piece);
        // Advanced per piece, so the count matches what the writer has taken if a discard ends the
        // loop early.
        encoded_ += piece.size();
    }
    return !discarded_.load();
}

bool RestEncoder::feed(const SampleSource& source) {
    // Declared before the guard, so it is destroyed after the lock is released.
    std::unique_ptr<AacFileWriter> dropped;
    std::lock_guard guard(lock_);
    if (over_) return false;
    try {
        if (feedLocked(source)) return true;
    } catch (...) {
        log::info("dictation: the rest could not be encoded ahead: {}", log::currentFailure());
    }
    over_ = true;
    dropped = std::move(writer_);
    return false;
}

std::optional<Bytes> RestEncoder::finish(const SampleSource& source, double minimumSeconds) {
    std::unique_ptr<AacFileWriter> done;  // released after the lock
    std::lock_guard guard(lock_);
    if (over_) return std::nullopt;
    // Set before encoding, so a second finish gets nothing even if this one fails.
    over_ = true;
    std::optional<Bytes> bytes;
    try {
        if (feedLocked(source)) bytes = AACEncoder::finishMemory(*writer_, minimumSeconds);
    } catch (...) {
        log::info("dictation: the rest encoded ahead could not be finished: {}",
                  log::currentFailure());
    }
    done = std::move(writer_);
    return bytes;
}

void RestEncoder::discard() { discarded_.store(true); }

std::size_t RestEncoder::encoded() const {
    std::lock_guard guard(lock_);
    return encoded_;
}

}  // namespace dovra
