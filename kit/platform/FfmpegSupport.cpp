#include "platform/FfmpegSupport.hpp"

#include "platform/FfmpegCalls.hpp"

#include <memory>
#include <mutex>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "foundation/Log.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/TimerHandle.hpp"
#include "platform/QuietTime.hpp"

namespace dovra::ffmpeg {

using namespace calls;

namespace {

// Counted here rather than through IdleRelease, which lets go outside its lock: a close must
// exclude the next hold, or that hold's first calls could reach a library being unloaded.
struct Libraries {
    std::mutex lock;
    int holds = 0;
    bool prepared = false;  // the settings are made in this opening
    TimerHandle closing;
    // Kept here: a hold may end while statics are destroyed at exit.
    std::shared_ptr<const Clock> clock = SystemClock::shared();
};

Libraries& libraries() {
    static auto* shared = new Libraries;  // never destroyed, for the same reason
    return *shared;
}

// Under the lock, with no hold.
bool closeNow(Libraries& shared) {
    shared.prepared = false;
    bool gone = true;
    // Each before the ones it needs, which the loader holds while it is there.
    for (LateLibrary* library : {&avfilter, &avformat, &avcodec, &swresample, &avutil}) {
        if (!library->close()) {
            log::debug("codecs: {} is still held by something else", library->soname());
            gone = false;
        }
    }
    // What the codecs freed would otherwise stay in the allocator's heap.
    malloc_trim(0);
    return gone;
}

}  // namespace

Hold::Hold() {
    Libraries& shared = libraries();
    std::lock_guard guard(shared.lock);
    shared.closing.cancel();
    if (!shared.prepared) {
        av_log_set_level(AV_LOG_QUIET);
        av_max_alloc(maxAllocation);
        shared.prepared = true;
    }
    ++shared.holds;
}

Hold::~Hold() {
    Libraries& shared = libraries();
    std::lock_guard guard(shared.lock);
    if (--shared.holds > 0) return;
    shared.closing.cancel();
    shared.closing = shared.clock->schedule(quietTime(), [] {
        Libraries& shared = libraries();
        std::lock_guard guard(shared.lock);
        if (shared.holds == 0) closeNow(shared);
    });
}

bool closeUnheld() {
    Libraries& shared = libraries();
    std::lock_guard guard(shared.lock);
    if (shared.holds > 0) return false;
    shared.closing.cancel();
    return closeNow(shared);
}

std::string errorText(int code) {
    const Hold hold;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) {
        return "FFmpeg error " + std::to_string(code);
    }
    return text;
}

std::int64_t seekFileOrMemory(int fd, std::int64_t memorySize, std::int64_t& position,
                              std::int64_t offset, int whence) {
    if (fd >= 0) {
        if ((whence & AVSEEK_SIZE) != 0) {
            struct stat info {};
            return ::fstat(fd, &info) == 0 ? info.st_size : AVERROR(errno);
        }
        off_t result = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
        return result < 0 ? AVERROR(errno) : result;
    }
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return memorySize;
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = position + offset;
            break;
        case SEEK_END:
            target = memorySize + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (target < 0) {
        return AVERROR(EINVAL);
    }
    position = target;
    return target;
}

}  // namespace dovra::ffmpeg
