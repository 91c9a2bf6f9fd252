/*
 * Connects a transport's answer callbacks to the stream parser: begins() tells whether the answer
 * is a stream, consume() feeds its bytes and finish() makes the response from the parsed result.
 */
#include "service/ProgressStreamSink.hpp"

#include "foundation/Ascii.hpp"
#include "platform/APIError.hpp"

namespace dovra {

void ProgressStreamSink::uploaded(std::int64_t sent, std::int64_t total) {
    if (onEvent_) onEvent_(ProgressUpload{sent, total});
}

bool ProgressStreamSink::begins(const HTTPHeaders& headers) {
    // Set before the type is looked at, so an answer that is not a stream counts as begun too.
    began_ = true;
    auto type = headers.find("content-type");
    return type != headers.end() &&
           startsWithIgnoringAsciiCase(type->second, "application/x-ndjson");
}

bool ProgressStreamSink::consume(std::string_view bytes) {
    parser_.feed(bytes, onEvent_);
    return !parser_.result();
}

// The status comes from the result line, not from the HTTP answer that carried it; only the
// headers are passed in.
HTTPResponse ProgressStreamSink::finish(HTTPHeaders headers) {
    StreamResult result = parser_.finish(onEvent_);
    return HTTPResponse{result.status, std::move(result.body), std::move(headers)};
}

HTTPResponse streamWithProgress(StreamingHTTPTransport& transport, const HTTPRequest& request,
                                const ProgressHandler& onEvent, std::stop_token stop) {
    ProgressStreamSink sink(onEvent);
    try {
        return transport.stream(request, sink, stop);
    } catch (const APIError& error) {
        if (error.status == 0 && error.code == "network" && sink.began()) {
            throw APIError::local("voice_stream_incomplete");
        }
        throw;
    }
}

}  // namespace dovra
