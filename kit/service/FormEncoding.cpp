/*
 * Turns text into percent-encoded form and back for query values and form bodies. Encoding checks
 * the UTF-8 before it starts, while decoding checks it only at the end, since a single escape may
 * yield just part of a character.
 */
#include "service/FormEncoding.hpp"

#include "foundation/Hex.hpp"
#include "foundation/URI.hpp"
#include "foundation/Utf8.hpp"

namespace dovra {

bool isUnreservedCharacter(unsigned char c) { return uri::isUnreserved(static_cast<char>(c)); }

std::string percentEncodeUnreserved(std::string_view text) {
    if (!isValidUtf8(text)) return {};
    return uri::percentEncoded(text, uri::isUnreserved);
}

Bytes formURLEncoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    bool first = true;
    for (const auto& [name, value] : pairs) {
        // The separator goes before each pair but the first, so none trails at the end.
        if (!first) out += '&';
        first = false;
        out += percentEncodeUnreserved(name);
        out += '=';
        out += percentEncodeUnreserved(value);
    }
    return bytesOf(out);
}

std::optional<std::string> percentDecoded(std::string_view text, bool plusAsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusAsSpace) {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: "%4" at the end fails here, while "%41" passes
            // and gives 4 * 16 + 1 = 65, "A".
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexDigitValue(text[i + 1]);
            const int low = hexDigitValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

}  // namespace dovra
