/*
 * Gives each refusal of the custom text store its two texts, both built on the case name from
 * toString. For notFound, what() reads "CustomTextError.notFound" and messageKey() gives
 * "err.custom.notFound".
 */
#include "stores/CustomTextError.hpp"

namespace dovra {

CustomTextError::CustomTextError(Kind kind)
    : std::runtime_error("CustomTextError." + std::string(toString(kind))), kind_(kind) {}

std::string CustomTextError::messageKey() const {
    return "err.custom." + std::string(toString(kind_));
}

// Changing a name here also changes the message key, so the app's texts under "err.custom." have
// to change with it.
std::string_view toString(CustomTextError::Kind kind) {
    using Kind = CustomTextError::Kind;
    switch (kind) {
        case Kind::accountChanged:
            return "accountChanged";
        case Kind::notFound:
            return "notFound";
        case Kind::duplicateName:
            return "duplicateName";
        case Kind::duplicateTrigger:
            return "duplicateTrigger";
        case Kind::limitReached:
            return "limitReached";
        case Kind::emptyName:
            return "emptyName";
        case Kind::badName:
            return "badName";
        case Kind::nameTooLong:
            return "nameTooLong";
        case Kind::triggerWeak:
            return "triggerWeak";
        case Kind::triggerTooLong:
            return "triggerTooLong";
        case Kind::emptyText:
            return "emptyText";
        case Kind::textTooLong:
            return "textTooLong";
        case Kind::badText:
            return "badText";
    }
    // Every enumerator returns above; only a value outside them gets here.
    return "notFound";
}

}  // namespace dovra
