/*
 * Holds the scripted answers in the order they were added and hands out the first one that fits a
 * request. Each method takes the mutex for its whole run, so finding a script and counting it down
 * cannot interleave with another thread's call.
 */
#include "ScriptBook.hpp"

#include <algorithm>

namespace dovra::standin {

void ScriptBook::add(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

std::optional<ScriptedAnswer> ScriptBook::take(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(answers_.begin(), answers_.end(), [&](const ScriptedAnswer& answer) {
        return answer.matches(method, path);
    });
    if (found == answers_.end()) {
        return std::nullopt;
    }
    // The copy is made first because erasing would leave `found` dangling. With times 2, the first
    // take leaves 1 and the second reaches 0 and erases; a script that starts at 0 skips the
    // countdown and stays.
    ScriptedAnswer answer = *found;
    if (found->times > 0 && --found->times == 0) {
        answers_.erase(found);
    }
    return answer;
}

std::size_t ScriptBook::clear(const std::optional<std::string>& path) {
    std::lock_guard lock(mutex_);
    if (!path) {
        std::size_t count = answers_.size();
        answers_.clear();
        return count;
    }
    return std::erase_if(answers_,
                         [&](const ScriptedAnswer& answer) { return answer.path == *path; });
}

}  // namespace dovra::standin
