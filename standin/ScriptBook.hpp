#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "ScriptedAnswer.hpp"

namespace dovra::standin {

// The scripted answers waiting for requests. Several scripts for one path answer in the
// order they were added; each is used up after its number of requests.
class ScriptBook {
public:
    void add(ScriptedAnswer answer);
    // The answer for this request, counting it against the script's number of requests.
    std::optional<ScriptedAnswer> take(const std::string& method, const std::string& path);
    // Removes every script, or only those for `path`. Returns how many were removed.
    std::size_t clear(const std::optional<std::string>& path = std::nullopt);

private:
    std::mutex mutex_;
    std::deque<ScriptedAnswer> answers_;
};

}  // namespace dovra::standin
