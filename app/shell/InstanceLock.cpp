#include "shell/InstanceLock.hpp"

#include "foundation/Log.hpp"
#include "foundation/PrivateTempDir.hpp"

#include <QLockFile>
#include <QString>

#include <system_error>

namespace dovra {

std::filesystem::path InstanceLock::defaultFile() {
    try {
        // Not named "dovra-…": the start-up sweep of that folder removes those files.
        return PrivateTempDir().path() / "voice.lock";
    } catch (const std::exception&) {
        log::warn("start: no private folder for the instance lock: {}", log::currentFailure());
    }
    return {};
}

InstanceLock::InstanceLock(std::filesystem::path file) {
    if (!file.empty()) {
        lock_ = std::make_unique<QLockFile>(QString::fromStdString(file.string()));
        // The program runs for days: only a dead owner makes the lock stale, never its age.
        lock_->setStaleLockTime(0);
    }
}

InstanceLock::~InstanceLock() = default;

InstanceLock::Outcome InstanceLock::acquire() {
    if (!lock_) {
        return Outcome::unavailable;
    }
    if (lock_->isLocked() || lock_->tryLock(0)) {
        return Outcome::acquired;
    }
    return lock_->error() == QLockFile::LockFailedError ? Outcome::heldByAnother
                                                        : Outcome::unavailable;
}

}  // namespace dovra
