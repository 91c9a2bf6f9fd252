#pragma once

#include <string>

#include "foundation/Date.hpp"

namespace dovra {

// The last inserted text, from which a spoken revision may start.
struct RevisionSource {
    std::string accountID;  // the account that produced the text
    std::string text;       // the text as inserted
    Date capturedAt;        // when it was inserted

    // Inside the revision window: 0 <= now - capturedAt < 180 s. A clock set back (capturedAt
    // in the future) is not recent.
    bool isRecent(Date now) const;

    // Texts compare by canonical equivalence.
    bool operator==(const RevisionSource& other) const;
};

}  // namespace dovra
