/*
 * Maps revision decisions to their case names and back through one shared table, so both
 * directions agree.
 */
#include "insertion/RevisionDecision.hpp"

#include <array>
#include <utility>

namespace dovra {
namespace {

constexpr std::array<std::pair<RevisionDecision, std::string_view>, 5> kNames{{
    {RevisionDecision::allowed, "allowed"},
    {RevisionDecision::noSource, "noSource"},
    {RevisionDecision::expired, "expired"},
    {RevisionDecision::accountChanged, "accountChanged"},
    {RevisionDecision::sourceTooLong, "sourceTooLong"},
}};

}  // namespace

std::string_view toString(RevisionDecision decision) {
    for (const auto& [candidate, name] : kNames) {
        if (candidate == decision) return name;
    }
    // Reached only by a value without a row in kNames; a new enum case needs a row there, or it
    // yields an empty name.
    return {};
}

std::optional<RevisionDecision> revisionDecisionFromString(std::string_view name) {
    for (const auto& [decision, candidate] : kNames) {
        if (candidate == name) return decision;
    }
    return std::nullopt;
}

}  // namespace dovra
