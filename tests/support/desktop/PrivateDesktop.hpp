#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace dovra::test {

class ChildProcess;
class ScratchFolder;

// A private desktop for one test: a fresh X server (Xvfb picks a free display and reports it
// through -displayfd once it listens; no TCP; no reset when its last client leaves), and on
// request a session around it: a temporary home with XDG folders, a session bus (where the
// accessibility bus is activated) and openbox as the window manager. Every process it starts,
// and whatever the session bus starts, is stopped by its own pid when it is destroyed.
//
// A session takes in the test process too: while it lives, this process's environment names
// its display, bus and folders, as Qt and the accessibility library read them there. Create it
// on the main thread, one at a time.
class PrivateDesktop {
public:
    struct Options {
        // Xvfb's screen 0, "WIDTHxHEIGHTxDEPTH".
        std::string screen = "640x480x24";
        // Home, session bus and window manager, joined by this process.
        bool session = false;
    };

    PrivateDesktop();
    explicit PrivateDesktop(Options options);
    ~PrivateDesktop();
    PrivateDesktop(const PrivateDesktop&) = delete;
    PrivateDesktop& operator=(const PrivateDesktop&) = delete;

    // ":N"
    const std::string& displayName() const { return displayName_; }
    // The session bus's address; empty without a session.
    const std::string& busAddress() const { return busAddress_; }
    // The temporary home; empty without a session.
    std::filesystem::path home() const;

    // The environment of a program run on this desktop: this process's, naming the display
    // (and the session's bus and folders), with `extra` ("NAME=value") on top. Nothing in it
    // leads to another session's accessibility bus or to a Wayland compositor.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
    // Starts `program` on this desktop. The caller owns it; it stops by its pid when dropped.
    std::unique_ptr<ChildProcess> start(
        const std::string& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& extraEnvironment = {}) const;

private:
    void startServer(const std::string& screen);
    void startSession();
    void awaitWindowManager();
    void awaitMapping();
    void join();
    void shutDown();
    void stopWhatTheBusStarted();

    std::unique_ptr<ScratchFolder> home_;
    std::unique_ptr<ChildProcess> server_;
    // Held for the desktop's life: the first connection made and the last one closed.
    _XDisplay* connection_ = nullptr;
    std::unique_ptr<ChildProcess> bus_;
    pid_t busGroup_ = -1;
    std::unique_ptr<ChildProcess> windowManager_;
    std::string displayName_;
    std::string busAddress_;
    // What this process's environment held before it joined the session.
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
    std::optional<int> savedSubreaper_;
};

}  // namespace dovra::test
