#pragma once

#include <cstdint>
#include <string>

// Small helpers shared by the FFmpeg-backed layers. Include only from .cpp files of the
// platform layer; no FFmpeg header comes with it.
namespace dovra::ffmpeg {

// Silences FFmpeg's own logging, once per process: the program writes no log.
void silenceLogging();

// FFmpeg's text for an error code, for exception messages.
std::string errorText(int code);

// The seek callback of our own I/O contexts, shared by reading and writing: on a file
// descriptor when `fd` is open, else within `memorySize` bytes in memory, moving `position`.
// Answers the new position, the size for AVSEEK_SIZE, or an FFmpeg error code.
std::int64_t seekFileOrMemory(int fd, std::int64_t memorySize, std::int64_t& position,
                              std::int64_t offset, int whence);

}  // namespace dovra::ffmpeg
