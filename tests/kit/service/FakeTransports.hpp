/*
 * Stands in for the network in client tests: a test queues answers or errors first, runs the
 * client, then reads back what was sent. Each send or stream checks for cancellation, records the
 * request and its route, and takes the oldest queued entry. One mutex guards the queue and both
 * records, so client threads and the test may use a fake together.
 */
#pragma once

#include "foundation/CancellationError.hpp"
#include "platform/HTTPTransport.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace dovra::testing_support {

// Answers scripted in order and every request recorded with the route it took.
class TransportScript {
public:
    void answer(std::int64_t status, const std::string& body = "", HTTPHeaders headers = {}) {
        std::lock_guard guard(lock_);
        answers_.push_back(
            HTTPResponse{status, Bytes(body.begin(), body.end()), std::move(headers)});
    }
    // The error is stored by its static type E, so pass the concrete exception and not a reference
    // to its base.
    template <class E>
    void fail(E error) {
        std::lock_guard guard(lock_);
        answers_.push_back(std::make_exception_ptr(std::move(error)));
    }

    // Returns a copy made under the lock; a reference into the temporary result must not outlive
    // the expression.
    std::vector<HTTPRequest> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }
    std::vector<std::string> routes() const {
        std::lock_guard guard(lock_);
        return routes_;
    }

protected:
    HTTPResponse next(const HTTPRequest& request, const char* route) {
        std::variant<HTTPResponse, std::exception_ptr> next;
        {
            std::lock_guard guard(lock_);
            requests_.push_back(request);
            routes_.emplace_back(route);
            if (answers_.empty()) {
                // Fails the test without throwing, and the 599 lets the client finish. The request
                // is already recorded by then.
                ADD_FAILURE() << "unscripted request to " << request.url;
                return HTTPResponse{599, {}, {}};
            }
            next = std::move(answers_.front());
            answers_.pop_front();
        }
        // Thrown after the lock is released, with the type given to fail().
        if (auto* error = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*error);
        return std::get<HTTPResponse>(std::move(next));
    }

private:
    mutable std::mutex lock_;
    std::deque<std::variant<HTTPResponse, std::exception_ptr>> answers_;
    std::vector<HTTPRequest> requests_;
    std::vector<std::string> routes_;
};

// A transport that can only send.
class FakeTransport : public HTTPTransport, public TransportScript {
public:
    HTTPResponse send(const HTTPRequest& request, std::stop_token stop) override {
        // If this throws, nothing is recorded and the queued answer stays for the next call.
        checkCancelled(stop);
        return next(request, "send");
    }
};

// A transport that can also stream; a stream reports one stage event before its answer.
class FakeStreamingTransport : public StreamingHTTPTransport, public TransportScript {
public:
    HTTPResponse send(const HTTPRequest& request, std::stop_token stop) override {
        checkCancelled(stop);
        return next(request, "send");
    }
    HTTPResponse stream(const HTTPRequest& request, HTTPStreamSink& sink,
                        std::stop_token stop) override {
        checkCancelled(stop);
        // The sink gets these fixed headers and one line even when the queued entry is an error.
        // The queued body is returned, not passed to the sink.
        sink.begins({{"content-type", "application/x-ndjson"}});
        sink.consume("{\"type\":\"progress\",\"stage\":\"transcribing\"}\n");
        return next(request, "stream");
    }
};

}  // namespace dovra::testing_support
