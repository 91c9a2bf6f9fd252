#pragma once

#include <optional>
#include <string_view>

namespace dovra {

// Whether the last insertion may be revised now. The case name behind "rev.err." is the
// message key of a refusal.
enum class RevisionDecision { allowed, noSource, expired, accountChanged, sourceTooLong };

std::string_view toString(RevisionDecision decision);
std::optional<RevisionDecision> revisionDecisionFromString(std::string_view name);

}  // namespace dovra
