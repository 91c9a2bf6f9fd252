#pragma once

#include <optional>
#include <string>

#include "foundation/Date.hpp"
#include "insertion/RevisionDecision.hpp"
#include "insertion/RevisionSource.hpp"

namespace dovra::RevisionGate {

// Whether `source` may be revised now by `currentAccount`; the first failing check decides:
// no source, another (or no) account, outside the window, then a text that is not revisable
// (too short counts as sourceTooLong too).
RevisionDecision decide(const std::optional<RevisionSource>& source,
                        const std::optional<std::string>& currentAccount, Date now);

}  // namespace dovra::RevisionGate
