#pragma once

#include <map>
#include <string>
#include <string_view>

namespace dovra::standin {

// "application/x-www-form-urlencoded" fields: "+" is a space, "%XX" a byte; a later field of
// the same name replaces an earlier one.
std::map<std::string, std::string> parseFormFields(std::string_view body);

// The field's value, or "" when it is missing.
std::string formField(const std::map<std::string, std::string>& fields, const std::string& name);

// Text made safe to place in HTML, attribute values included.
std::string htmlEscaped(std::string_view text);

}  // namespace dovra::standin
