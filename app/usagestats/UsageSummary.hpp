#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dovra {

// A duration as hours and minutes in the short width of the user's locale ("2 hr, 5 min",
// "45 min"); `locale` stands in for the user's, for tests. Negative counts as 0.
std::string usageDurationText(std::int64_t seconds,
                              const std::optional<std::string>& locale = std::nullopt);

}  // namespace dovra
