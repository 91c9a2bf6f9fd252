#pragma once

#include <memory>
#include <string>

namespace dovra::test {

class ChildProcess;

// A fresh X server for one test: Xvfb picks a free display and reports it through
// -displayfd; no TCP listener. Stopped by its own pid when destroyed.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N"
    const std::string& displayName() const { return displayName_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string displayName_;
};

}  // namespace dovra::test
