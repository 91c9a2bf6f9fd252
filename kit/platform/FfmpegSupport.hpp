#pragma once

#include <string>

// Small helpers shared by the FFmpeg-backed layers. Include only from .cpp files of the
// platform layer; no FFmpeg header comes with it.
namespace dovra::ffmpeg {

// Silences FFmpeg's own logging, once per process: the program writes no log.
void silenceLogging();

// FFmpeg's text for an error code, for exception messages.
std::string errorText(int code);

}  // namespace dovra::ffmpeg
