#pragma once

#include <optional>

namespace dovra::standin {

struct StandinRequest;

// The connection a request came in on, found among this process's sockets by its two ends.
// The HTTP library does not hand out its sockets; the stand-in needs the connection to cut it
// without an answer and to see a client that has left while its answer is held. The library
// still owns the descriptor: it is only shut down here, never closed.
class ConnectionSocket {
public:
    static std::optional<ConnectionSocket> find(const StandinRequest& request);
    // Ends the reading side of every connection accepted on `localPort`: connections waiting
    // idle for a next request end at once, answers being written still go out.
    static void endReadingOnAll(int localPort);

    // Ends the connection both ways; the client sees it closed with no (further) answer.
    void cut() const;
    // True once the client closed or reset its end.
    bool peerHasLeft() const;

private:
    explicit ConnectionSocket(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace dovra::standin
