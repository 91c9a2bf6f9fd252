#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovra {

// The local count of time saved by dictating, and its exchange with the service. Neither
// call throws.
class DictationTimeSaved {
public:
    virtual ~DictationTimeSaved() = default;

    // Counts one delivered item once per `id`; nothing for an empty id, an active time of 0 or
    // less, a kind other than "dictation", or an account that is no longer the current one.
    // Answers whether the state changed and was written.
    virtual bool record(const std::string& id, std::int64_t activeMs, const std::string& text,
                        const std::vector<std::string>& languages, const std::string& kind) = 0;
    // Sends the local totals and takes the service's, in the background: returns at once and
    // nobody hears the outcome.
    virtual void startSync() = 0;
};

}  // namespace dovra
