#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace dovra {

// The stand-in service the program runs as its own child when the build names no remote
// service. The child listens on a loopback port the system chooses and prints it; the
// service's base URL is then "http://127.0.0.1:<port>". The child ends when its standard
// input closes, so it never outlives the program, even after a crash. It sends no mail, so it
// is started with the accounts signed up there verified at once.
class EmbeddedService {
public:
    struct Launch {
        std::string program;                          // the dovra-standin executable
        std::string stateDir;                         // created with mode 0700
        std::chrono::milliseconds startLimit{10000};  // until the port must be known
        std::chrono::milliseconds stopLimit{5000};    // from the stop request to a kill
    };

    // dovra-standin beside this executable (in the install's helper folder when installed), its
    // state in $XDG_DATA_HOME/DovraVoice/standin.
    static Launch defaultLaunch();

    explicit EmbeddedService(Launch launch);
    // Stops the child.
    ~EmbeddedService();
    EmbeddedService(const EmbeddedService&) = delete;
    EmbeddedService& operator=(const EmbeddedService&) = delete;

    // Starts the child; the callbacks run later on the main thread. `onReady` runs once the
    // port is known. `onFailed` runs at most once, with the program's path, when the child
    // cannot be started, gives no port within the limit, or ends before stop() is called.
    void start(std::function<void(const std::string& baseURL)> onReady,
               std::function<void(const std::string& program)> onFailed);

    // Ends the child: its input is closed and it is asked to terminate, then killed after the
    // stop limit. Waits for it; no callback runs afterwards.
    void stop();

    // Empty until the child has given its port.
    const std::string& baseURL() const;
    // The child's process id while it runs, else 0.
    long long processId() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
