/*
 * Rewrites text by fixed rules, working on UTF-8 bytes and keeping no state between calls.
 * polishedText() runs spacing, dictionary and capitals in that order, while withDictionary() runs
 * the dictionary step alone. Letter case is ignored or changed only for ASCII.
 */
#include "PolishRules.hpp"

#include <array>
#include <vector>

#include "foundation/Ascii.hpp"
#include "foundation/Text.hpp"

namespace dovra::standin {
namespace {

// Does no bounds check: the caller must first make sure that the needle fits into the text at this
// position.
bool sameIgnoringAsciiCase(std::string_view text, std::size_t at, std::string_view needle) {
    for (std::size_t i = 0; i < needle.size(); ++i) {
        if (asciiLower(text[at + i]) != asciiLower(needle[i])) return false;
    }
    return true;
}

// The whole-word test applies only to an end of the needle that is itself a letter or digit: "ai"
// is not found in "said", while "c++" is found in "c++11". Replacements are not scanned again.
std::string replaceAll(std::string_view text, std::string_view needle,
                       std::string_view replacement) {
    // An empty needle would match without moving forward, and the loop would never end.
    if (needle.empty() || needle.size() > text.size()) return std::string(text);
    const bool wordStart = isAsciiAlphanumeric(needle.front());
    const bool wordEnd = isAsciiAlphanumeric(needle.back());
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const bool fits = at + needle.size() <= text.size() &&
                          sameIgnoringAsciiCase(text, at, needle) &&
                          !(wordStart && at > 0 && isAsciiAlphanumeric(text[at - 1])) &&
                          !(wordEnd && at + needle.size() < text.size() &&
                            isAsciiAlphanumeric(text[at + needle.size()]));
        if (fits) {
            out += replacement;
            at += needle.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::vector<std::string> aliasesOf(std::string_view aliases) {
    static constexpr std::array<std::string_view, 4> kSeparators = {",", "、", "，", "،"};
    std::vector<std::string> found;
    std::size_t start = 0;
    // Runs one step past the last byte so that the final alias is stored without a separator after
    // it.
    for (std::size_t at = 0; at <= aliases.size();) {
        std::size_t separator = 0;
        if (at < aliases.size()) {
            for (std::string_view candidate : kSeparators) {
                if (aliases.substr(at).starts_with(candidate)) separator = candidate.size();
            }
        }
        if (at == aliases.size() || separator > 0) {
            std::string alias = trimWhitespacesAndNewlines(aliases.substr(start, at - start));
            if (!alias.empty()) found.push_back(std::move(alias));
            at += separator > 0 ? separator : 1;
            start = at;
        } else {
            ++at;
        }
    }
    return found;
}

std::string applyDictionary(std::string text, std::string_view dictionary) {
    while (!dictionary.empty()) {
        const auto lineEnd = dictionary.find('\n');
        std::string_view line = dictionary.substr(0, lineEnd);
        dictionary =
            lineEnd == std::string_view::npos ? std::string_view() : dictionary.substr(lineEnd + 1);
        const auto tab = line.find('\t');
        const std::string term = trimWhitespacesAndNewlines(line.substr(0, tab));
        if (term.empty()) continue;
        std::vector<std::string> needles = tab == std::string_view::npos
                                               ? std::vector<std::string>()
                                               : aliasesOf(line.substr(tab + 1));
        // The term goes last, so its own spellings are unified after the aliases: with the term
        // "Berlin" and the alias "Berlyn", "berlyn, BERLIN" becomes "Berlin, Berlin". Later lines
        // work on the result of earlier ones.
        needles.push_back(term);
        for (const std::string& needle : needles) text = replaceAll(text, needle, term);
    }
    return text;
}

std::string collapseSpaces(std::string_view text) {
    std::string out;
    bool inRun = false;
    for (char c : text) {
        // Line breaks are not part of a run; they are kept and end it.
        const bool space = c == ' ' || c == '\t';
        if (space && inRun) continue;
        out += space ? ' ' : c;
        inRun = space;
    }
    return out;
}

// A digit or non-ASCII byte uses up the sentence start, so "3 apples" stays as it is, while spaces
// and quotes before the first letter are passed over.
std::string capitalizeSentences(std::string text) {
    bool sentenceStart = true;
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '.' || byte == '!' || byte == '?' || byte == '\n') {
            sentenceStart = true;
        } else if (sentenceStart && byte >= 'a' && byte <= 'z') {
            c = static_cast<char>(byte - 32);
            sentenceStart = false;
        } else if (isAsciiAlphanumeric(static_cast<char>(byte)) || byte >= 0x80) {
            sentenceStart = false;
        }
    }
    return text;
}

}  // namespace

std::string polishedText(std::string_view text, std::string_view dictionary) {
    std::string polished = collapseSpaces(trimWhitespacesAndNewlines(text));
    // Capitals come after the dictionary, so a term is raised too: "eBook" at the start becomes
    // "EBook".
    polished = applyDictionary(std::move(polished), dictionary);
    return capitalizeSentences(std::move(polished));
}

std::string withDictionary(std::string_view text, std::string_view dictionary) {
    return applyDictionary(std::string(text), dictionary);
}

}  // namespace dovra::standin
