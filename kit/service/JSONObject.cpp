#include "service/JSONObject.hpp"

#include "platform/APIError.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace dovra {
namespace {

// The reader is strict: a body with ill-formed UTF-8 is not JSON, rather than one repaired.
// The exact reader checks the UTF-8 as it parses, so a body is read once.
std::optional<Json> objectIn(const Bytes& data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    std::optional<Json> object = tryParseJson(text);
    if (object && !object->is_object()) return std::nullopt;
    return object;
}

}  // namespace

Json parseJSONObject(const Bytes& data) {
    if (data.empty()) return Json::object();
    std::optional<Json> object = objectIn(data);
    return object ? std::move(*object) : Json::object();
}

Json requireJSONObject(const Bytes& data) {
    if (std::optional<Json> object = objectIn(data)) return std::move(*object);
    throw APIError(502, invalidAnswerCode);
}

}  // namespace dovra
