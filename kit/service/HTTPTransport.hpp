#pragma once

#include <functional>
#include <stop_token>

#include "dictation/ProgressEvent.hpp"
#include "service/HTTPTypes.hpp"

namespace dovra {

// The seam between the kit and the HTTP stack. Blocking; any number of sends may run at once
// from any thread. A stop request ends the send with CancellationError; every other failure on
// the way is APIError status 0 "network". 4xx and 5xx answers are returned, never thrown.
class HTTPTransport {
public:
    virtual ~HTTPTransport() = default;
    virtual HTTPResponse send(const HTTPRequest& request, std::stop_token stop) = 0;
};

// A transport that can also follow a progress stream: upload progress and the stream's
// progress lines reach `onEvent` (from any thread) while the request runs; the answer is the
// stream's result line, or the whole answer when the server did not stream.
class StreamingHTTPTransport : public HTTPTransport {
public:
    virtual HTTPResponse stream(const HTTPRequest& request, const ProgressHandler& onEvent,
                                std::stop_token stop) = 0;
};

}  // namespace dovra
