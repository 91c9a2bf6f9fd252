/*
 * Builds a personalization failure's exception text and message key from the one name its kind
 * maps to, so renaming a kind changes both.
 */
#include "personalization/PersonalizationError.hpp"

namespace dovra {

PersonalizationError::PersonalizationError(Kind kind)
    : std::runtime_error("PersonalizationError." + std::string(toString(kind))), kind_(kind) {}

std::string PersonalizationError::messageKey() const {
    return "err.personal." + std::string(toString(kind_));
}

std::string_view toString(PersonalizationError::Kind kind) {
    using Kind = PersonalizationError::Kind;
    switch (kind) {
        case Kind::consentRequired:
            return "consentRequired";
        case Kind::accountChanged:
            return "accountChanged";
        case Kind::tooShort:
            return "tooShort";
    }
    // Reached only by a value outside the three enumerators, which then reads as accountChanged.
    return "accountChanged";
}

}  // namespace dovra
