/*
 * Reads one JSON number as a signed 64-bit integer, choosing the path by how the JSON library
 * stored the number.
 */
#include "sync/JsonInteger.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace dovra {

std::optional<std::int64_t> jsonInteger(const Json& value) {
    using Limits = std::numeric_limits<std::int64_t>;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        std::uint64_t number = value.get<std::uint64_t>();
        // Compared before the cast: 18446744073709551615 gives 9223372036854775807 here rather
        // than wrapping to -1.
        return number > static_cast<std::uint64_t>(Limits::max())
                   ? Limits::max()
                   : static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        double number = std::trunc(value.get<double>());
        if (std::isnan(number)) return std::nullopt;
        // The bound is 2^63, which a double holds exactly, and it is tested first because casting
        // a double outside the integer's range is undefined.
        if (number >= 9223372036854775808.0) return Limits::max();
        if (number < -9223372036854775808.0) return Limits::min();
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::int64_t> jsonIntegerMember(const Json& object, std::string_view key) {
    const Json* member = findMember(object, key);
    return member ? jsonInteger(*member) : std::nullopt;
}

}  // namespace dovra
