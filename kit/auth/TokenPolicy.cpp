/*
 * Judges whether a token must be renewed and reads claims and second counts out of loosely typed
 * answers. Input that cannot be used gives an empty object or nullopt, so callers handle absent
 * and malformed values alike.
 */
#include "auth/TokenPolicy.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Ascii.hpp"
#include "foundation/Base64.hpp"
#include "service/JSONObject.hpp"

namespace dovra::TokenPolicy {

bool needsRefresh(std::string_view idToken, Date expiresAt, Date now, bool force) {
    if (force || idToken.empty()) return true;
    const double margin = static_cast<double>(refreshMargin.count());
    // With an expiry at 1000, a `now` of 879 is still fresh and 880 is stale. The negated
    // comparison also makes a NaN date count as stale.
    return !(now.secondsSince2001 < expiresAt.secondsSince2001 - margin);
}

Json claims(std::string_view idToken) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= idToken.size()) {
        std::size_t end = idToken.find('.', start);
        if (end == std::string_view::npos) end = idToken.size();
        // Empty pieces are skipped, so the payload is the second non-empty piece.
        if (end > start) pieces.push_back(idToken.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() < 2) return Json::object();

    // Converts base64url to the standard alphabet and restores the padding: 10 characters gain two
    // '='.
    std::string payload(pieces[1]);
    for (char& c : payload) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (payload.size() % 4 != 0) payload += '=';
    const std::optional<Bytes> decoded = base64Decode(payload);
    if (!decoded) return Json::object();
    return parseJSONObject(*decoded);
}

std::optional<std::int64_t> seconds(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            const auto v = value->get<std::uint64_t>();
            // Clamped first, because the cast would turn a larger value negative.
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::numeric_limits<std::int64_t>::max();
            }
            return static_cast<std::int64_t>(v);
        }
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        const double v = std::trunc(value->get<double>());
        // Infinities are rejected here, so only finite values reach the limits below.
        if (!std::isfinite(v)) return std::nullopt;
        // Saturate rather than overflow: an absurd lifetime is still "very long".
        if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(v);
    }
    if (value->is_string()) {
        return parseSignedDecimal(value->get_ref<const std::string&>());
    }
    return std::nullopt;
}

}  // namespace dovra::TokenPolicy
