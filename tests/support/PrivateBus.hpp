#pragma once

#include <memory>
#include <string>

namespace dovra::test {

class ChildProcess;
class ScratchFolder;

// A D-Bus daemon of the test's own, standing in for the session or the system bus: it
// activates nothing (no service folders) and lets any peer own any name, so a test's fakes can
// play the desktop's services. Its socket lives in a scratch folder; the daemon is stopped by
// its pid when this goes.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // "unix:path=…,guid=…"
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<ScratchFolder> folder_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace dovra::test
