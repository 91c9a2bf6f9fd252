#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Small helpers shared by the FFmpeg-backed layers. Include only from .cpp files of the
// platform layer; no FFmpeg header comes with it.
namespace dovra::ffmpeg {

// Holds the codec libraries open while it lives: every object holding FFmpeg state holds one,
// made before that state and let go after it. The first hold of an opening makes the process-wide
// settings (FFmpeg's own logging silenced, as the program writes no log, and no single allocation
// past maxAllocation). Once the last hold has gone for the quiet time, the libraries are closed,
// and what they pulled in with them (the codecs' own libraries) goes too; the next hold opens
// them again. Throws std::runtime_error when the libraries cannot be opened. Thread-safe.
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// Closes the libraries now when no hold lives (the quiet time's end does the same). Answers
// whether they are closed and gone from the process.
bool closeUnheld();

// A header may declare any size, and FFmpeg allocates (and zeroes) what it declares before
// finding the file too short: without a bound, a 57-byte file costs gigabytes. Large enough for
// the seek index of a long file and the muxer's tables of a long recording.
inline constexpr std::size_t maxAllocation = 64 * 1024 * 1024;

// FFmpeg's text for an error code, for exception messages.
std::string errorText(int code);

// The seek callback of our own I/O contexts, shared by reading and writing: on a file
// descriptor when `fd` is open, else within `memorySize` bytes in memory, moving `position`.
// Answers the new position, the size for AVSEEK_SIZE, or an FFmpeg error code.
std::int64_t seekFileOrMemory(int fd, std::int64_t memorySize, std::int64_t& position,
                              std::int64_t offset, int whence);

}  // namespace dovra::ffmpeg
