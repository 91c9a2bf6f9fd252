#include "platform/HTTPTypes.hpp"
#include "foundation/Ascii.hpp"

#include <algorithm>

namespace dovra {
namespace {

// Header names are ASCII tokens; locale-free comparison keeps "I" and "i" equal everywhere.
bool sameName(std::string_view a, std::string_view b) { return equalsIgnoringAsciiCase(a, b); }

}  // namespace

void HTTPRequest::setHeader(std::string_view name, std::string value) {
    auto matches = [&](const auto& header) { return sameName(header.first, name); };
    auto first = std::find_if(headers.begin(), headers.end(), matches);
    if (first == headers.end()) {
        headers.emplace_back(std::string(name), std::move(value));
        return;
    }
    // The first occurrence keeps its place, so a replaced header does not move in the request.
    *first = {std::string(name), std::move(value)};
    headers.erase(std::remove_if(std::next(first), headers.end(), matches), headers.end());
}

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return std::nullopt;
}

}  // namespace dovra
