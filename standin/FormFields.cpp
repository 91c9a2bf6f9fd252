/*
 * Reads form bodies into a map and escapes text for HTML. Fields are split at "&" and "=" before
 * their names and values are decoded, so an encoded separator stays part of the text.
 */
#include "FormFields.hpp"

#include "foundation/Hex.hpp"

namespace dovra::standin {
namespace {

// "%41" becomes "A", while an incomplete or non-hex escape such as "%4" or "%zz" is kept as
// written.
std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
                   hexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> parseFormFields(std::string_view body) {
    std::map<std::string, std::string> fields;
    // When no "&" is left, end is the body's size and start moves one past it, which ends the
    // loop; an empty body passes once and adds nothing.
    for (std::size_t start = 0; start <= body.size();) {
        auto end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view pair = body.substr(start, end - start);
        if (!pair.empty()) {
            // Splits at the first "=": "a=b=c" gives "a" the value "b=c", and "a" alone gives it
            // an empty one.
            const auto equals = pair.find('=');
            fields[decode(pair.substr(0, equals))] =
                equals == std::string_view::npos ? std::string() : decode(pair.substr(equals + 1));
        }
        start = end + 1;
    }
    return fields;
}

std::string formField(const std::map<std::string, std::string>& fields, const std::string& name) {
    auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

// Works on one input character at a time, so the "&" of an entity it has just written is not
// escaped again.
std::string htmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace dovra::standin
