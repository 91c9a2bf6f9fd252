#include "service/JSONObject.hpp"

#include "foundation/Utf8.hpp"
#include "platform/APIError.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace dovra {

Json parseJSONObject(const Bytes& data) {
    if (data.empty()) return Json::object();
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // The reader is strict: a body with ill-formed UTF-8 is not JSON, rather than one repaired.
    if (!isValidUtf8(text)) return Json::object();
    std::optional<Json> object = parseObjectLenient(text);
    return object ? std::move(*object) : Json::object();
}

Json requireJSONObject(const Bytes& data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (!data.empty() && isValidUtf8(text)) {
        if (std::optional<Json> object = parseObjectLenient(text)) return std::move(*object);
    }
    throw APIError(502, invalidAnswerCode);
}

}  // namespace dovra
