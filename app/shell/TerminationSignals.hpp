#pragma once

#include <functional>
#include <memory>

namespace dovra {

// Turns SIGTERM, SIGINT and SIGHUP into a call on the main thread (through a pipe the signal
// handler writes to), so the program ends through its normal shutdown and stops its children.
// One instance at a time; create it on the main thread after the application object. The
// previous handlers come back when it is destroyed.
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void()> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
