/*
 * Writes a panel placement to a JSON object and reads it back; both directions spell the same
 * three keys, so they must change together.
 */
#include "dictation/PanelPlacement.hpp"

#include <nlohmann/json.hpp>

namespace dovra {

Json PanelPlacement::toJson() const {
    Json json = Json::object();
    json["displayID"] = displayID;
    put(json, "fx", fx);
    put(json, "fy", fy);
    return json;
}

PanelPlacement PanelPlacement::fromJson(const Json& json) {
    return PanelPlacement{requireField<std::string>(json, "displayID"),
                          requireField<double>(json, "fx"), requireField<double>(json, "fy")};
}

}  // namespace dovra
