/*
 * Decodes the identity service's settings field by field; the first required field that fails ends
 * the decoding with an exception, so no half-filled config is returned.
 */
#include "service/AccountConfig.hpp"

namespace dovra {

AccountConfig AccountConfig::decode(const Json& object) {
    AccountConfig config;
    config.apiKey = requireField<std::string>(object, "apiKey");
    config.projectId = requireField<std::string>(object, "projectId");
    config.authDomain = optionalField<std::string>(object, "authDomain");
    config.appId = optionalField<std::string>(object, "appId");
    config.googleEnabled = optionalField<bool>(object, "googleEnabled");
    return config;
}

}  // namespace dovra
