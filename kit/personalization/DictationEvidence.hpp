#pragma once

#include <cstdint>
#include <string>

#include "foundation/Bytes.hpp"
#include "foundation/Date.hpp"

namespace dovra {

// Where a delivered dictation's audio goes to teach the service the account holder's voice.
// The account's voice evidence keeps it when its own conditions allow (evidence switched on
// and consented, its limits on the id, the length and the size). Never throws.
class DictationEvidence {
public:
    virtual ~DictationEvidence() = default;

    // `id` is the history entry's id, `ms` the take's active time, `complete` whether the
    // audio holds the whole take, `createdAt` the entry's time. Answers whether it was kept.
    virtual bool keepDictation(const std::string& id, const Bytes& audio, std::int64_t ms,
                               bool complete, Date createdAt) = 0;
};

}  // namespace dovra
