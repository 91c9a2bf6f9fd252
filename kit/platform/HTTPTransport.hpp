#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "platform/HTTPTypes.hpp"

namespace dovra {

// The seam between the kit and the HTTP stack. Blocking; any number of sends may run at once
// from any thread. A stop request ends the send with CancellationError; every other failure on
// the way is APIError status 0 "network". 4xx and 5xx answers are returned, never thrown.
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    virtual HTTPResponse send(const HTTPRequest& request, std::stop_token stop) = 0;
};

// Takes one streamed request's upload progress and answer as they arrive, on the transfer's
// own thread. The transport knows no answer format: the sink decides whether an answer is
// read as a stream, when it is complete and what it amounts to. An exception thrown by the
// sink ends the request and reaches the caller unchanged.
class HTTPStreamSink {
public:
    virtual ~HTTPStreamSink() = default;
    // Bytes of the request body sent so far, of all to send; only when they changed.
    virtual void uploaded(std::int64_t sent, std::int64_t total) = 0;
    // The final answer's headers are complete (called at most once). True: its body goes to
    // `consume` and the answer is `finish`'s; false: the answer is returned whole as by `send`.
    virtual bool begins(const HTTPHeaders& headers) = 0;
    // The next bytes of a streamed body; false when the answer is complete, which stops the
    // transfer without reading further.
    virtual bool consume(std::string_view bytes) = 0;
    // The streamed body ended, or `consume` said it was complete: the answer to return.
    virtual HTTPResponse finish(HTTPHeaders headers) = 0;
};

// A transport that can also hand a request's progress and answer to a sink while it runs.
class StreamingHTTPTransport : public HTTPTransport {
public:
    virtual HTTPResponse stream(const HTTPRequest& request, HTTPStreamSink& sink,
                                std::stop_token stop) = 0;
};

}  // namespace dovra
