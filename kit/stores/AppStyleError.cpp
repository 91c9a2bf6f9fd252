/*
 * Turns an error kind into text: the constructor builds its message from the name toString
 * returns, so invalidStyle reads "AppStyleError.invalidStyle".
 */
#include "stores/AppStyleError.hpp"

#include <string>

namespace dovra {

AppStyleError::AppStyleError(Kind kind)
    : std::runtime_error("AppStyleError." + std::string(toString(kind))), kind_(kind) {}

std::string_view toString(AppStyleError::Kind kind) {
    switch (kind) {
        case AppStyleError::Kind::invalidApp:
            return "invalidApp";
        case AppStyleError::Kind::invalidStyle:
            return "invalidStyle";
        case AppStyleError::Kind::accountChanged:
            return "accountChanged";
        case AppStyleError::Kind::limitReached:
            return "limitReached";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "invalidApp";
}

}  // namespace dovra
