/*
 * Maps block reasons to names and back through one table, so both directions agree; a new reason
 * needs an entry there and a larger array size.
 */
#include "recognition/OfflineBlockReason.hpp"

#include <array>
#include <utility>

namespace dovra {
namespace {

constexpr std::array<std::pair<OfflineBlockReason, std::string_view>, 4> kNames = {{
    {OfflineBlockReason::unsupported, "unsupported"},
    {OfflineBlockReason::language, "language"},
    {OfflineBlockReason::model, "model"},
    {OfflineBlockReason::permission, "permission"},
}};

}  // namespace

std::string_view toString(OfflineBlockReason reason) {
    for (const auto& [value, name] : kNames) {
        if (value == reason) return name;
    }
    // Reached only by a value without a table entry, which then reads back as unsupported.
    return "unsupported";
}

std::optional<OfflineBlockReason> offlineBlockReasonFromString(std::string_view text) {
    for (const auto& [value, name] : kNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

}  // namespace dovra
