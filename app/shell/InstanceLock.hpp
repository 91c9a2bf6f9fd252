#pragma once

#include <filesystem>
#include <memory>

class QLockFile;

namespace dovra {

// One running program per user: a lock file in the user's private runtime folder. The lock
// holds for as long as the program runs; one left by a process that no longer runs is taken
// over.
class InstanceLock {
public:
    enum class Outcome {
        acquired,
        heldByAnother,  // another running process holds it
        unavailable,    // the file cannot be made; the caller runs without the guarantee
    };

    // "voice.lock" in the private folder ($XDG_RUNTIME_DIR/dovra-voice, mode 0700), which this
    // creates or checks. Empty when that folder cannot be used.
    static std::filesystem::path defaultFile();

    explicit InstanceLock(std::filesystem::path file);
    // Releases the lock if held.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Tries once, without waiting.
    Outcome acquire();

private:
    std::unique_ptr<QLockFile> lock_;
};

}  // namespace dovra
