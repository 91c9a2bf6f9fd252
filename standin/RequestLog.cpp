#include "RequestLog.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "foundation/Base64.hpp"
#include "foundation/Utf8.hpp"

namespace dovra::standin {
namespace {

nlohmann::json toJson(const StandinRequest& request) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : request.headers) {
        headers[name] = value;
    }
    nlohmann::json entry{
        {"method", request.method},      {"path", request.path},
        {"target", request.target},      {"query", request.query},
        {"headers", std::move(headers)}, {"bodyBase64", base64Encode(request.body)}};
    if (isValidUtf8(request.body)) {
        entry["body"] = request.body;
    }
    return entry;
}

bool matchesPath(const StandinRequest& request, const std::string& path) {
    return path.empty() || request.path == path;
}

}  // namespace

void RequestLog::record(const StandinRequest& request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    changed_.notify_all();
}

nlohmann::json RequestLog::list(const std::string& path) const {
    std::lock_guard lock(mutex_);
    nlohmann::json result = nlohmann::json::array();
    for (const auto& request : requests_) {
        if (matchesPath(request, path)) {
            result.push_back(toJson(request));
        }
    }
    return result;
}

nlohmann::json RequestLog::waitFor(const std::string& path, std::size_t count,
                                   std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline,
                            [&] { return shutDown_ || countLocked(path) >= count; });
    }
    return list(path);
}

void RequestLog::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void RequestLog::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
    }
    changed_.notify_all();
}

std::size_t RequestLog::countLocked(const std::string& path) const {
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(),
                      [&](const StandinRequest& request) { return matchesPath(request, path); }));
}

}  // namespace dovra::standin
