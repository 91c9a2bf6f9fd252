#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace dovra::standin {

// Answers that wait: held answers wait for a release of their path, delayed ones for their
// time. Both end early when the server stops, so a stop never waits for a test's script.
class HoldGate {
public:
    enum class Outcome { Released, ClientGone, Stopped };

    // A held answer's place; it counts as held from enter() until released or destroyed.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class HoldGate;
        Ticket(HoldGate* gate, std::uint64_t id) : gate_(gate), id_(id) {}
        HoldGate* gate_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // Registers a held answer before the request becomes visible in the log, so that a release
    // sent after a test saw the request always reaches it.
    Ticket enter(const std::string& path);
    // Waits until the ticket is released, `clientGone` says the client has left (checked now and
    // then), or the gate shuts down.
    Outcome wait(const Ticket& ticket, const std::function<bool()>& clientGone);
    // Waits for `duration`; false when the gate shut down first.
    bool pause(std::chrono::milliseconds duration);

    // Releases the answers held on `path` now; returns how many.
    std::size_t release(const std::string& path);
    std::size_t releaseAll();
    // Answers on `path` (all paths when empty) held and not yet released.
    std::size_t heldCount(const std::string& path) const;
    // Waits until exactly `count` answers are held on `path`; false at the deadline.
    bool waitForHeld(const std::string& path, std::size_t count,
                     std::chrono::steady_clock::time_point deadline);
    void shutdown();

private:
    struct Entry {
        std::string path;
        bool released = false;
    };
    void leave(std::uint64_t id);
    std::size_t heldCountLocked(const std::string& path) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextId_ = 1;
    bool shutDown_ = false;
};

}  // namespace dovra::standin
