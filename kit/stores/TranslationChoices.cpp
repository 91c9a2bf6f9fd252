/*
 * Holds the fixed table of translation targets and builds two lists from it: the short list for a
 * menu and the updated list of recent targets. Both put the given code first without looking it
 * up, and filter the remaining codes through the table by exact comparison. Nothing is stored
 * between calls except the constant tables, which are built on first use.
 */
#include "stores/TranslationChoices.hpp"

#include <algorithm>

namespace dovra::TranslationChoices {

namespace {

bool listed(const std::vector<std::string>& list, std::string_view code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

const std::vector<std::string>& all() {
    // clang-format off
    static const std::vector<std::string> codes = {
        "ar", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "es", "et", "fa", "fi", "fil",
        "fr", "gu", "he", "hi", "hr", "hu", "id", "is", "it", "ja", "km", "kn", "ko", "lo",
        "lt", "lv", "ml", "mr", "ms", "my", "nb", "ne", "nl", "pa", "pl", "pt", "ro", "ru",
        "sk", "sl", "sq", "sr", "sv", "sw", "ta", "te", "th", "tr", "uk", "ur", "uz", "vi",
        "zh-Hans", "zh-Hant", "ka", "kk", "mn", "mk", "az", "hy", "eu", "gl", "af", "zu", "si",
        "am", "be", "bs", "cy", "eo", "fo", "ga", "gd", "ha", "ht", "ig", "jv", "ku", "ky",
        "lb", "mg", "mi", "mt", "ny", "or", "ps", "sd", "sm", "sn", "so", "st", "su", "tg",
        "tk", "tt", "ug", "xh", "yi", "yo", "om", "ti", "rw", "fy", "haw", "ln", "oc", "ts",
        "wo", "bo", "br", "co", "dv", "ba", "as", "sh", "io", "ia", "la", "nd", "nn", "no",
        "rm", "sa", "sc", "tl", "to", "tn", "tw", "yue", "ceb", "hmn", "bho", "mai", "nso",
        "ckb", "kri", "pap", "sco", "tet", "tpi", "sah", "szl", "fur", "gom"};
    // clang-format on
    return codes;
}

bool contains(std::string_view code) { return listed(all(), code); }

const std::vector<std::string>& head() {
    static const std::vector<std::string> codes = {"en", "ja", "zh-Hans", "ko", "es", "fr"};
    return codes;
}

// With current "pt", recent {"de", "en"} and limit 8 the result is pt, en, ja, zh-Hans, ko, es,
// fr, de: "en" is already listed and not repeated. With limit 7 "de" is cut off, since recent
// codes come after the head.
std::vector<std::string> shortlist(const std::string& current,
                                   const std::vector<std::string>& recent, std::size_t limit) {
    std::vector<std::string> result;
    if (!current.empty()) {
        result.push_back(current);
    }
    const auto offer = [&result](const std::string& code) {
        if (contains(code) && !listed(result, code)) {
            result.push_back(code);
        }
    };
    for (const auto& code : head()) {
        offer(code);
    }
    for (const auto& code : recent) {
        offer(code);
    }
    // The cut comes last and counts the current code too, so a limit of 0 gives an empty list.
    if (result.size() > limit) {
        result.resize(limit);
    }
    return result;
}

// Choosing "de" with recent {"fr", "de", "en"} gives de, fr, en: the old place of the chosen code
// is dropped and the others keep their order. With six other known codes the last one falls off.
std::vector<std::string> recents(const std::string& chosen,
                                 const std::vector<std::string>& recent) {
    if (chosen.empty()) {
        return recent;
    }
    std::vector<std::string> result{chosen};
    for (const auto& code : recent) {
        if (code != chosen && contains(code)) {
            result.push_back(code);
        }
    }
    if (result.size() > maxRecents) {
        result.resize(maxRecents);
    }
    return result;
}

}  // namespace dovra::TranslationChoices
