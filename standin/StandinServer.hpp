#pragma once

#include <functional>
#include <memory>
#include <string>

namespace dovra::standin {

class HoldGate;
class StandinState;
struct StandinRequest;
struct StandinResponse;

using StandinHandler = std::function<void(const StandinRequest&, StandinResponse&)>;

// The stand-in's HTTP server. Each area of the service registers its paths with addRoute; with
// the control interface on, requests are recorded and scripted answers take priority over the
// routes. An unknown path answers 404 {"error":{"code":"not_found",...}}.
class StandinServer {
public:
    StandinServer(std::shared_ptr<StandinState> state, bool controlEnabled);
    ~StandinServer();
    StandinServer(const StandinServer&) = delete;
    StandinServer& operator=(const StandinServer&) = delete;

    // `pathPattern` is a path whose "{name}" segments match any one segment, handed to the
    // handler in StandinRequest::pathParams. GET routes answer HEAD too. Add routes before run().
    void addRoute(const std::string& method, const std::string& pathPattern,
                  StandinHandler handler);

    // Binds the listening socket; port 0 lets the system pick a free one. Returns the port.
    // Throws std::runtime_error when the address cannot be bound.
    int bind(const std::string& address, int port);
    // Serves until stop(); call after bind().
    void run();
    // Stops serving from any thread: held and delayed answers end at once, run() returns once
    // the open connections have ended.
    void stop();

    // The control interface's token; empty when it is off.
    const std::string& controlToken() const;
    StandinState& state() const;
    // Where answers wait: routes hold and delay through it, so a stop ends their waits too and
    // the control interface releases them.
    HoldGate& holds() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra::standin
