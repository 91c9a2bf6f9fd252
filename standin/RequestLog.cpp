/*
 * Keeps received requests in memory and lets a caller wait until enough of them have arrived or
 * been answered. record() returns a number by which answered() later finds the entry, and both
 * wake waitFor() to count again. One mutex guards the entries, the counter and the shutdown flag.
 */
#include "RequestLog.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "foundation/Base64.hpp"
#include "foundation/Utf8.hpp"

namespace dovra::standin {
namespace {

std::int64_t nanoseconds(RequestLog::TimePoint at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

nlohmann::json toJson(const StandinRequest& request) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : request.headers) {
        headers[name] = value;
    }
    nlohmann::json entry{
        {"method", request.method},      {"path", request.path},
        {"target", request.target},      {"query", request.query},
        {"headers", std::move(headers)}, {"bodyBase64", base64Encode(request.body)}};
    // JSON strings must be UTF-8, and the library throws when it dumps anything else, so other
    // bodies appear only as Base64.
    if (isValidUtf8(request.body)) {
        entry["body"] = request.body;
    }
    return entry;
}

bool matchesPath(const StandinRequest& request, const std::string& path) {
    return path.empty() || request.path == path;
}

}  // namespace

std::uint64_t RequestLog::record(const StandinRequest& request, TimePoint firstByteAt) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        // Numbering and appending share one lock, so entries stay in the order of their numbers.
        number = nextNumber_++;
        entries_.push_back(Entry{request, number, firstByteAt, std::nullopt});
    }
    changed_.notify_all();
    return number;
}

void RequestLog::answered(std::uint64_t number, TimePoint at) {
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [number](const Entry& entry) { return entry.number == number; });
        // clear() may have removed the entry before its answer was finished.
        if (found == entries_.end()) return;
        found->answerLastByteAt = at;
    }
    changed_.notify_all();
}

nlohmann::json RequestLog::list(const std::string& path) const {
    std::lock_guard lock(mutex_);
    nlohmann::json result = nlohmann::json::array();
    for (const auto& entry : entries_) {
        if (matchesPath(entry.request, path)) {
            nlohmann::json item = toJson(entry.request);
            item["firstByteAt"] = nanoseconds(entry.firstByteAt);
            if (entry.answerLastByteAt) {
                item["answerLastByteAt"] = nanoseconds(*entry.answerLastByteAt);
            }
            result.push_back(std::move(item));
        }
    }
    return result;
}

// Also returns at the deadline or on shutdown, so the list can be shorter than count. The answered
// flag narrows the count but not the list. The lock is released first because list() takes it
// itself.
nlohmann::json RequestLog::waitFor(const std::string& path, std::size_t count, TimePoint deadline,
                                   bool answered) {
    {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline,
                            [&] { return shutDown_ || countLocked(path, answered) >= count; });
    }
    return list(path);
}

// The counter goes on, so a late answered() cannot mark a newer request.
void RequestLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

// The flag stays set, so later waits return at once too.
void RequestLog::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
    }
    changed_.notify_all();
}

// The caller must hold mutex_, as the wait in waitFor() does whenever it checks its condition.
std::size_t RequestLog::countLocked(const std::string& path, bool answered) const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
            return matchesPath(entry.request, path) && (!answered || entry.answerLastByteAt);
        }));
}

}  // namespace dovra::standin
