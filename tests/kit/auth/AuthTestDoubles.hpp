#pragma once

// Doubles for the identity client's tests: a transport that answers by URL and can hold
// requests, a secret store that counts, fails or holds its writes, and test tokens.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fstream>
#include <sstream>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/Base64.hpp"
#include "foundation/CancellationError.hpp"
#include "platform/HTTPTransport.hpp"
#include "platform/SecretStore.hpp"

namespace dovra::test {

inline constexpr auto kWaitLimit = std::chrono::seconds(60);

// "header.payload.signature" with the claims as its payload.
inline std::string testToken(const nlohmann::json& claims) {
    return base64UrlEncode(std::string(R"({"alg":"none"})")) + "." +
           base64UrlEncode(claims.dump()) + ".c2lnbmF0dXJl";
}

inline HTTPResponse jsonAnswer(std::int64_t status, const nlohmann::json& body) {
    return HTTPResponse{status, bytesOf(body.dump()), {{"content-type", "application/json"}}};
}

// The identity service's error shape.
inline HTTPResponse identityError(const std::string& message, std::int64_t status = 400) {
    return jsonAnswer(status, {{"error", {{"code", status}, {"message", message}}}});
}

// Answers each request by the first route whose URL part it contains; requests can be held
// until released (or until their stop, which ends them with CancellationError).
class RoutedTransport final : public HTTPTransport {
public:
    using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

    RoutedTransport() {
        answer("account/config", jsonAnswer(200, {{"apiKey", "key-1"}, {"projectId", "project"}}));
    }

    void on(const std::string& urlPart, Handler handler) {
        std::lock_guard lock(mutex_);
        for (auto& route : routes_) {
            if (route.first == urlPart) {
                route.second = std::move(handler);
                return;
            }
        }
        routes_.emplace_back(urlPart, std::move(handler));
    }
    void answer(const std::string& urlPart, HTTPResponse response) {
        on(urlPart, [response](const HTTPRequest&) { return response; });
    }
    void failWith(const std::string& urlPart, std::exception_ptr error) {
        on(urlPart, [error](const HTTPRequest&) -> HTTPResponse { std::rethrow_exception(error); });
    }

    void hold(const std::string& urlPart) {
        std::lock_guard lock(mutex_);
        heldPart_ = urlPart;
    }
    void release() {
        std::lock_guard lock(mutex_);
        heldPart_.reset();
        ++releases_;
        changed_.notify_all();
    }
    bool waitForHeld(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return held_ >= count; });
    }

    std::vector<HTTPRequest> requests(const std::string& urlPart = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<HTTPRequest> found;
        for (const auto& request : requests_) {
            if (request.url.find(urlPart) != std::string::npos) found.push_back(request);
        }
        return found;
    }

    HTTPResponse send(const HTTPRequest& request, std::stop_token stop) override {
        checkCancelled(stop);
        Handler handler;
        {
            std::unique_lock lock(mutex_);
            requests_.push_back(request);
            if (heldPart_ && request.url.find(*heldPart_) != std::string::npos) {
                const int release = releases_;
                ++held_;
                changed_.notify_all();
                lock.unlock();
                {
                    // The callback takes the lock, so it is registered (and later removed)
                    // while this thread does not hold it.
                    std::stop_callback wake(stop, [this] {
                        std::lock_guard inner(mutex_);
                        changed_.notify_all();
                    });
                    std::unique_lock waiting(mutex_);
                    changed_.wait(waiting,
                                  [&] { return releases_ != release || stop.stop_requested(); });
                    --held_;
                }
                lock.lock();
                if (stop.stop_requested()) throw CancellationError();
            }
            for (const auto& route : routes_) {
                if (request.url.find(route.first) != std::string::npos) {
                    handler = route.second;
                    break;
                }
            }
        }
        if (!handler) {
            ADD_FAILURE_AT(__FILE__, __LINE__) << "no answer for " << request.url;
            return HTTPResponse{599, {}, {}};
        }
        return handler(request);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, Handler>> routes_;
    std::vector<HTTPRequest> requests_;
    std::optional<std::string> heldPart_;
    int releases_ = 0;
    std::size_t held_ = 0;
};

struct StoreFailure : std::runtime_error {
    StoreFailure() : std::runtime_error("the secret store refused") {}
};

// Secrets in memory, with counts of writes and removals, failures on demand, and writes that
// can be held until the test releases them.
class TestSecretStore final : public SecretStore {
public:
    std::optional<Bytes> read(const std::string& key) override {
        std::lock_guard lock(mutex_);
        if (failReads) throw StoreFailure();
        auto found = values_.find(key);
        return found == values_.end() ? std::nullopt : std::optional<Bytes>(found->second);
    }
    void write(const Bytes& value, const std::string& key) override {
        std::unique_lock lock(mutex_);
        if (failWrites) throw StoreFailure();
        if (holdWrites_) {
            holdWrites_ = false;
            writeHeld_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !writeHeld_; });
        }
        values_[key] = value;
        ++writes_;
    }
    void remove(const std::string& key) override {
        std::lock_guard lock(mutex_);
        if (failRemoves) throw StoreFailure();
        values_.erase(key);
        ++removes_;
    }

    std::optional<std::string> text(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto found = values_.find(key);
        return found == values_.end() ? std::nullopt
                                      : std::optional<std::string>(stringOf(found->second));
    }
    void put(const std::string& key, const std::string& value) {
        std::lock_guard lock(mutex_);
        values_[key] = bytesOf(value);
    }
    int writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    int removes() const {
        std::lock_guard lock(mutex_);
        return removes_;
    }

    // The next write waits inside the store until releaseWrite().
    void holdNextWrite() {
        std::lock_guard lock(mutex_);
        holdWrites_ = true;
    }
    bool waitForHeldWrite() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return writeHeld_; });
    }
    void releaseWrite() {
        std::lock_guard lock(mutex_);
        writeHeld_ = false;
        changed_.notify_all();
    }

    std::atomic<bool> failReads{false};
    std::atomic<bool> failWrites{false};
    std::atomic<bool> failRemoves{false};

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Bytes> values_;
    int writes_ = 0;
    int removes_ = 0;
    bool holdWrites_ = false;
    bool writeHeld_ = false;
};

// Whether thread `tid` of this process sits in a futex wait (a blocked mutex or condition):
// lets a test see that another thread reached a lock before it lets the holder go.
inline bool blockedInFutex(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
    return number == SYS_futex;
}

}  // namespace dovra::test
