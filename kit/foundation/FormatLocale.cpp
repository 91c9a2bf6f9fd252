#include "foundation/FormatLocale.hpp"

#include <cstdlib>

namespace dovra {

icu::Locale formatLocale(const std::optional<std::string>& given, const char* category) {
    std::string id;
    if (given) {
        id = *given;
    } else {
        for (const char* variable : {"LC_ALL", category, "LANG"}) {
            const char* value = std::getenv(variable);
            if (value != nullptr && *value != '\0') {
                id = value;
                break;
            }
        }
    }
    if (id.empty() || id == "C" || id == "POSIX" || id.starts_with("C.")) id = "en_US_POSIX";
    return icu::Locale::createCanonical(id.c_str());
}

}  // namespace dovra
