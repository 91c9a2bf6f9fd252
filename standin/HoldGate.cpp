/*
 * Keeps answers waiting until a test releases them, their client goes away or the gate shuts down.
 * A request thread calls enter(), then wait() with its ticket, and the ticket's end removes the
 * entry. One mutex guards the entries and the shutdown flag, and changes to them wake the waiters
 * through one condition variable.
 */
#include "HoldGate.hpp"

#include <utility>

namespace dovra::standin {
namespace {

// How often a held answer looks whether its client is still there.
constexpr auto kClientCheckInterval = std::chrono::milliseconds(20);

}  // namespace

// The moved-from ticket loses its gate, so an entry is left once and not twice.
HoldGate::Ticket::Ticket(Ticket&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), id_(std::exchange(other.id_, 0)) {}

HoldGate::Ticket& HoldGate::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        if (gate_ != nullptr) {
            gate_->leave(id_);
        }
        gate_ = std::exchange(other.gate_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

HoldGate::Ticket::~Ticket() {
    if (gate_ != nullptr) {
        gate_->leave(id_);
    }
}

// The entry counts as held from here, before wait() is called; the notification lets waitForHeld()
// see it.
HoldGate::Ticket HoldGate::enter(const std::string& path) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        entries_.emplace(id, Entry{path, false});
    }
    changed_.notify_all();
    return Ticket(this, id);
}

// Shutdown is looked at first, so it wins over a release.
HoldGate::Outcome HoldGate::wait(const Ticket& ticket, const std::function<bool()>& clientGone) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (shutDown_) {
            return Outcome::Stopped;
        }
        auto found = entries_.find(ticket.id_);
        if (found == entries_.end() || found->second.released) {
            return Outcome::Released;
        }
        if (clientGone) {
            // The check runs unlocked so that a slow one does not block other users of the gate.
            // The entry is looked up afresh on the next round, as it may have changed meanwhile.
            lock.unlock();
            bool gone = clientGone();
            lock.lock();
            if (gone) {
                return Outcome::ClientGone;
            }
        }
        changed_.wait_for(lock, kClientCheckInterval);
    }
}

// True when the full duration passed, false when shutdown cut it short.
bool HoldGate::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [&] { return shutDown_; });
}

// Counts just the entries it newly releases, so a second call in a row can return 0. They stay in
// the map until their tickets leave.
std::size_t HoldGate::release(const std::string& path) {
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : entries_) {
            if (!entry.released && entry.path == path) {
                entry.released = true;
                ++count;
            }
        }
    }
    changed_.notify_all();
    return count;
}

std::size_t HoldGate::releaseAll() {
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : entries_) {
            if (!entry.released) {
                entry.released = true;
                ++count;
            }
        }
    }
    changed_.notify_all();
    return count;
}

std::size_t HoldGate::heldCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return heldCountLocked(path);
}

// Waits for exactly count held answers, not at least that many; false on timeout or shutdown.
bool HoldGate::waitForHeld(const std::string& path, std::size_t count,
                           std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] {
        return shutDown_ || heldCountLocked(path) == count;
    }) && !shutDown_;
}

void HoldGate::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
    }
    changed_.notify_all();
}

void HoldGate::leave(std::uint64_t id) {
    {
        std::lock_guard lock(mutex_);
        entries_.erase(id);
    }
    changed_.notify_all();
}

// The caller holds mutex_. An empty path counts the held answers of all paths.
std::size_t HoldGate::heldCountLocked(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& [id, entry] : entries_) {
        if (!entry.released && (path.empty() || entry.path == path)) {
            ++count;
        }
    }
    return count;
}

}  // namespace dovra::standin
