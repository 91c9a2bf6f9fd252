#pragma once

#include <string>

#include "foundation/Json.hpp"

namespace dovra {

// Where the recording panel sits, kept across display changes: the display and the panel's
// position as fractions of the free space on it.
struct PanelPlacement {
    std::string displayID;
    double fx = 0;  // 0 = left edge, 1 = right edge
    double fy = 0;  // 0 = bottom edge, 1 = top edge

    bool operator==(const PanelPlacement&) const = default;

    // "displayID", "fx", "fy". Throws JsonError(notFinite) for a NaN or infinite fraction.
    Json toJson() const;
    // All three keys required; throws JsonError.
    static PanelPlacement fromJson(const Json& json);
};

}  // namespace dovra
