#include "stores/DictionaryCSV.hpp"

#include "foundation/Text.hpp"

#include <unordered_set>
#include <vector>

namespace dovra::DictionaryCSV {
namespace {

// Splits at any alias separator, leaving out empty pieces.
std::vector<std::string_view> splitAliases(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t separatorLength = 0;
        for (std::string_view separator : aliasSeparators) {
            if (text.substr(i, separator.size()) == separator) {
                separatorLength = separator.size();
                break;
            }
        }
        if (separatorLength == 0) {
            ++i;
            continue;
        }
        if (i > start) pieces.push_back(text.substr(start, i - start));
        i += separatorLength;
        start = i;
    }
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace

std::string mergeAliases(std::string_view first, std::string_view second) {
    std::string joined;
    joined.reserve(first.size() + 1 + second.size());
    joined += first;
    joined += ',';
    joined += second;

    std::string result;
    std::unordered_set<std::string> seen;
    for (std::string_view piece : splitAliases(joined)) {
        std::string trimmed = trimWhitespacesAndNewlines(piece);
        if (trimmed.empty()) continue;
        if (!seen.insert(nfc(trimmed)).second) continue;
        if (!result.empty()) result += ", ";
        result += trimmed;
    }
    return result;
}

}  // namespace dovra::DictionaryCSV
