#include "TakeText.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "foundation/Text.hpp"

namespace dovra::standin {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

std::size_t scalarLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return std::min(length, text.size());
}

std::string_view firstScalar(std::string_view text) { return text.substr(0, scalarLength(text)); }

bool isAsciiPunctuation(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
}

// The word without the ASCII punctuation around it ("(Grete," → "Grete").
std::string_view core(std::string_view word) {
    while (!word.empty() && isAsciiPunctuation(word.front())) word.remove_prefix(1);
    while (!word.empty() && isAsciiPunctuation(word.back())) word.remove_suffix(1);
    return word;
}

// A capital (or title-case) letter: one that lower-casing changes.
bool startsUpper(std::string_view word) {
    const std::string_view first = firstScalar(core(word));
    return !first.empty() && lowercasedRoot(first) != first;
}

// A small letter of a cased script; digits, symbols and scripts without case are neither.
bool startsLower(std::string_view word) {
    const std::string_view first = firstScalar(core(word));
    if (first.empty()) return false;
    if (first.size() == 1) return first[0] >= 'a' && first[0] <= 'z';
    // Latin, Greek and Cyrillic small letters: the cased scripts a recogniser writes.
    const auto lead = static_cast<unsigned char>(first[0]);
    return lead >= 0xC3 && lead <= 0xD3 && lowercasedRoot(first) == first;
}

std::vector<std::string_view> wordsOf(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(text.find(' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// Closing quotes and brackets that may follow a sentence's last mark.
std::string_view withoutClosers(std::string_view text) {
    for (;;) {
        if (!text.empty() && (text.back() == '"' || text.back() == '\'' || text.back() == ')')) {
            text.remove_suffix(1);
        } else if (text.ends_with("\xE2\x80\x9D") || text.ends_with("\xE2\x80\x99")) {  // ” ’
            text.remove_suffix(3);
        } else {
            return text;
        }
    }
}

bool endsSentence(std::string_view text) {
    text = withoutClosers(text);
    if (text.ends_with(kEllipsis)) return true;
    return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

// A full stop that belongs to its word: an abbreviation ("Mr.", "etc.", "e.g.") or an
// ellipsis, which a join keeps.
bool abbreviationStop(std::string_view lastWord) {
    if (lastWord.ends_with("..")) return true;
    const std::string_view word = core(lastWord);
    if (word.find('.') != std::string_view::npos) return true;
    static constexpr std::array<std::string_view, 12> kAbbreviations = {
        "mr", "mrs", "ms", "dr", "st", "jr", "sr", "vs", "etc", "prof", "approx", "no"};
    const std::string lower = lowercasedRoot(word);
    return std::find(kAbbreviations.begin(), kAbbreviations.end(), lower) != kAbbreviations.end();
}

// Words the take shows with a capital inside a sentence (names, mostly), so a part's start
// keeps theirs too.
std::set<std::string, std::less<>> capitalisedInside(const std::vector<std::string>& parts) {
    std::set<std::string, std::less<>> found;
    for (const std::string& part : parts) {
        const std::vector<std::string_view> words = wordsOf(part);
        for (std::size_t i = 1; i < words.size(); ++i) {
            if (startsUpper(words[i]) && !endsSentence(words[i - 1])) found.emplace(core(words[i]));
        }
    }
    return found;
}

bool keepsCapital(std::string_view word, const std::set<std::string, std::less<>>& names) {
    const std::string_view plain = core(word);
    if (plain == "I" || plain.starts_with("I'") || plain.starts_with("I\xE2\x80\x99")) return true;
    // Capitals past the first letter: an acronym or a name such as "McKay".
    const std::string_view rest = plain.substr(scalarLength(plain));
    if (lowercasedRoot(rest) != rest) return true;
    return names.contains(plain);
}

std::string lowercasedFirst(const std::string& part) {
    const std::size_t length = scalarLength(part);
    return lowercasedRoot(std::string_view(part).substr(0, length)) + part.substr(length);
}

}  // namespace

std::string joinedTakeText(const std::vector<std::string>& parts, bool finished) {
    std::vector<std::string> trimmed;
    for (const std::string& part : parts) {
        std::string text = trimWhitespacesAndNewlines(part);
        if (!text.empty()) trimmed.push_back(std::move(text));
    }
    const auto names = capitalisedInside(trimmed);

    std::string joined;
    for (std::string& part : trimmed) {
        if (!joined.empty()) {
            const std::string_view first = wordsOf(part).front();
            if (!endsSentence(joined) && startsUpper(first) && !keepsCapital(first, names)) {
                part = lowercasedFirst(part);
            }
            if (startsLower(wordsOf(part).front())) {
                const std::vector<std::string_view> words = wordsOf(joined);
                const char last = joined.back();
                if (last == ',' || (last == '.' && !abbreviationStop(words.back()))) {
                    joined.pop_back();
                }
            }
            joined += ' ';
        }
        joined += part;
    }
    if (finished && !joined.empty() && (joined.back() == ',' || joined.back() == ';')) {
        joined.back() = '.';
    }
    return joined;
}

}  // namespace dovra::standin
