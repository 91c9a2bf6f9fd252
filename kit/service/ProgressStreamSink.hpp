#pragma once

#include <stop_token>

#include "platform/HTTPTransport.hpp"
#include "service/ProgressEvent.hpp"
#include "service/ProgressStreamParser.hpp"

namespace dovra {

// Follows one answer as a progress stream when it is one ("application/x-ndjson"): progress
// lines reach the handler as they complete, the result line is the answer, and reading stops
// right after it. Any other answer is returned whole. Upload progress reaches the handler too.
class ProgressStreamSink final : public HTTPStreamSink {
public:
    explicit ProgressStreamSink(const ProgressHandler& onEvent) : onEvent_(onEvent) {}

    void uploaded(std::int64_t sent, std::int64_t total) override;
    bool begins(const HTTPHeaders& headers) override;
    bool consume(std::string_view bytes) override;
    HTTPResponse finish(HTTPHeaders headers) override;

    // The answer's headers came, so a later failure broke an answer already under way.
    bool began() const { return began_; }

private:
    const ProgressHandler& onEvent_;
    ProgressStreamParser parser_;
    bool began_ = false;
};

// Sends `request` through `transport` following its progress stream. Once the answer has
// begun, a failure of the connection is "voice_stream_incomplete" rather than "network".
HTTPResponse streamWithProgress(StreamingHTTPTransport& transport, const HTTPRequest& request,
                                const ProgressHandler& onEvent, std::stop_token stop);

}  // namespace dovra
