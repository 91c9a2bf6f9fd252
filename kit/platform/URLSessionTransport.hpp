#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/HTTPTransport.hpp"

namespace dovra {

// The HTTP transport of the program, over libcurl. Every request carries `userAgent` in place
// of any User-Agent the caller set; redirects are not followed; TLS is verified; proxies come
// from the environment. The request's timeout is an idle limit: the request fails ("network")
// only when no byte moved either way for that long, so a long upload that keeps moving never
// times out. A stop request ends a request at once with CancellationError.
//
// Connections are kept for reuse between requests: each request borrows a pooled handle pair
// whose connection cache outlives it, and all share one DNS and TLS-session cache.
class URLSessionTransport final : public StreamingHTTPTransport {
public:
    // Answers are read into memory; a bigger body fails with "response_too_large".
    static constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

    explicit URLSessionTransport(std::string userAgent,
                                 std::size_t maxAnswerBytes = kMaxAnswerBytes);
    ~URLSessionTransport() override;
    URLSessionTransport(const URLSessionTransport&) = delete;
    URLSessionTransport& operator=(const URLSessionTransport&) = delete;

    HTTPResponse send(const HTTPRequest& request, std::stop_token stop) override;
    // Reports upload progress to the sink and, when the sink takes the answer as a stream,
    // hands it the body as it arrives; reading stops once the sink has its answer.
    HTTPResponse stream(const HTTPRequest& request, HTTPStreamSink& sink,
                        std::stop_token stop) override;

    const std::string& userAgent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
