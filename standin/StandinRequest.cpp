/*
 * Looks up headers and query parameters by exact name, so a header name passed with capitals finds
 * nothing. param() tells an absent value from an empty one; header() does not.
 */
#include "StandinRequest.hpp"

namespace dovra::standin {

std::string StandinRequest::header(std::string_view lowerCaseName) const {
    auto found = headers.find(std::string(lowerCaseName));
    return found == headers.end() ? std::string() : found->second;
}

std::optional<std::string> StandinRequest::param(std::string_view name) const {
    auto found = params.find(std::string(name));
    if (found == params.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace dovra::standin
