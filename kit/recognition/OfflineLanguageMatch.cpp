/*
 * Brings language tags to one canonical spelling so that differently written codes can be compared
 * as plain strings. forms() puts a code's aliases after its canonical form, match() tries those
 * forms in order against canonicalised identifiers, and recognizerIdentifier() applies match() to
 * the installed models. Table keys and aliases are compared as they stand, so new entries must
 * already be in the spelling canonical() produces.
 */
#include "recognition/OfflineLanguageMatch.hpp"

#include <algorithm>

#include "foundation/Ascii.hpp"
#include "foundation/Text.hpp"
#include "platform/MoonshineBackend.hpp"

namespace dovra::OfflineLanguageMatch {
namespace {

template <class Test>
bool allOf(std::string_view piece, Test test) {
    return std::all_of(piece.begin(), piece.end(), test);
}

}  // namespace

const std::map<std::string, std::vector<std::string>>& aliases() {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"zh-CN", {"zh-Hans-CN", "cmn-Hans-CN"}},
        {"zh-TW", {"zh-Hant-TW", "cmn-Hant-TW"}},
    };
    return table;
}

std::string canonical(std::string_view tag) {
    std::string text = trimWhitespacesAndNewlines(tag);
    std::replace(text.begin(), text.end(), '_', '-');
    // Cut before splitting, so a hyphen inside the keywords cannot start another piece.
    if (auto at = text.find('@'); at != std::string::npos) text.resize(at);

    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('-', start);
        if (end == std::string::npos) end = text.size();
        std::string_view piece(text.data() + start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (kept.empty()) {
            kept.push_back(asciiLowercased(piece));
        } else if (piece.size() == 1) {
            // Everything from a single-character piece on is dropped. Without the stop, the "ca"
            // of "en-US-u-ca-gregory" would pass for a region and be kept as "CA".
            break;
        } else if (piece.size() == 4 && allOf(piece, isAsciiAlpha)) {
            std::string script = asciiLowercased(piece);
            script[0] = asciiUpper(script[0]);
            kept.push_back(std::move(script));
        } else if ((piece.size() == 2 && allOf(piece, isAsciiAlpha)) ||
                   (piece.size() == 3 && allOf(piece, isAsciiDigit))) {
            // Two letters or three digits count as a region: "us" becomes "US", "419" stays as it
            // is.
            kept.push_back(asciiUppercased(piece));
        } else {
            kept.push_back(asciiLowercased(piece));
        }
    }
    std::string joined;
    for (const std::string& piece : kept) {
        if (!joined.empty()) joined += '-';
        joined += piece;
    }
    return joined;
}

std::vector<std::string> forms(std::string_view language) {
    std::vector<std::string> out{canonical(language)};
    if (auto found = aliases().find(out.front()); found != aliases().end()) {
        out.insert(out.end(), found->second.begin(), found->second.end());
    }
    return out;
}

std::optional<std::string> match(std::string_view language,
                                 const std::vector<std::string>& identifiers) {
    std::vector<std::string> canonicalIds;
    canonicalIds.reserve(identifiers.size());
    for (const std::string& id : identifiers) canonicalIds.push_back(canonical(id));
    for (const std::string& form : forms(language)) {
        // The forms are the outer loop, so for "zh-CN" the list {"cmn-Hans-CN", "zh_CN"} gives
        // "zh_CN" although the alias comes first.
        for (std::size_t i = 0; i < identifiers.size(); ++i) {
            if (canonicalIds[i] == form) return identifiers[i];
        }
    }
    return std::nullopt;
}

bool sameLanguage(std::string_view a, std::string_view b) {
    // Two empty strings would otherwise compare equal.
    if (a.empty() || b.empty()) return false;
    const std::vector<std::string> names = forms(a);
    return std::find(names.begin(), names.end(), canonical(b)) != names.end();
}

std::optional<std::string> recognizerIdentifier(std::string_view language) {
    return match(language, MoonshineBackend::installedLanguages());
}

}  // namespace dovra::OfflineLanguageMatch
