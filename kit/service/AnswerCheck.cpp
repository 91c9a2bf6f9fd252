#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/Ascii.hpp"
#include "platform/APIError.hpp"
#include "service/JSONObject.hpp"

// The service's side of APIError: reading a failed answer into its four fields.
namespace dovra {
namespace {

// A JSON number as a whole count of seconds, the fraction dropped; true is 1 and false 0.
// Values beyond the 64-bit range saturate rather than reach an undefined conversion.
std::optional<std::int64_t> wholeSeconds(const Json& value) {
    using Limits = std::numeric_limits<std::int64_t>;
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(Limits::max()) ? Limits::max()
                                                             : static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        constexpr double kTwo63 = 9223372036854775808.0;
        if (std::isnan(d)) return 0;
        if (d >= kTwo63) return Limits::max();
        if (d < -kTwo63) return Limits::min();
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::int64_t retryAfterOf(const Json& object, const HTTPHeaders& headers) {
    if (auto header = headers.find("retry-after"); header != headers.end()) {
        if (auto seconds = parseSignedDecimal(header->second); seconds && *seconds != 0)
            return *seconds;
    }
    if (const Json* member = findMember(object, "retryAfterSeconds")) {
        if (auto seconds = wholeSeconds(*member)) return *seconds;
    }
    return 0;
}

}  // namespace

Json APIError::check(std::int64_t status, const Bytes& body, const HTTPHeaders& headers) {
    Json object = parseJSONObject(body);
    if (status >= 200 && status <= 299) return object;

    std::int64_t retryAfter = retryAfterOf(object, headers);
    std::string code = "request_failed";
    if (auto error = tolerantField<std::string>(object, "error"); error && !error->empty()) {
        code = std::move(*error);
    }
    std::optional<std::string> state = tolerantField<std::string>(object, "state");
    throw APIError(status, std::move(code), std::move(state), retryAfter);
}

}  // namespace dovra
