/*
 * Converts model states to and from text by scanning one table in both directions, so a new state
 * needs a row there to have a name of its own.
 */
#include "recognition/OfflineModelState.hpp"

#include <array>
#include <utility>

namespace dovra {
namespace {

constexpr std::array<std::pair<OfflineModelState, std::string_view>, 7> kNames = {{
    {OfflineModelState::checking, "checking"},
    {OfflineModelState::ready, "ready"},
    {OfflineModelState::missing, "missing"},
    {OfflineModelState::unsupported, "unsupported"},
    {OfflineModelState::downloading, "downloading"},
    {OfflineModelState::needsOnline, "needsOnline"},
    {OfflineModelState::failed, "failed"},
}};

}  // namespace

std::string_view toString(OfflineModelState state) {
    for (const auto& [value, name] : kNames) {
        if (value == state) return name;
    }
    return "failed";
}

std::optional<OfflineModelState> offlineModelStateFromString(std::string_view text) {
    for (const auto& [value, name] : kNames) {
        if (name == text) return value;
    }
    // Names are compared exactly, so "Ready" gives none, not a default state.
    return std::nullopt;
}

}  // namespace dovra
