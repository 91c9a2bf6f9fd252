#include "selection/SelectionText.hpp"

#include "foundation/Ascii.hpp"
#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"
#include "stores/TranslationChoices.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace dovra {
namespace {

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// ---- Targets

struct Alias {
    std::string_view from;
    std::string_view to;
};
constexpr std::array<Alias, 5> kAliases{{
    {"iw", "he"},
    {"in", "id"},
    {"ji", "yi"},
    {"tl", "fil"},
    {"no", "nb"},
}};
constexpr std::array<std::string_view, 3> kTraditionalRegions{"TW", "HK", "MO"};

// The pieces of a code between "-", empty ones dropped.
std::vector<std::string_view> components(std::string_view code) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= code.size()) {
        const std::size_t dash = code.find('-', start);
        const std::size_t end = dash == std::string_view::npos ? code.size() : dash;
        if (end > start) pieces.push_back(code.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string chineseTarget(const std::vector<std::string>& pieces) {
    // A script, when there is one, decides; the region only speaks for a text without one.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (graphemeCount(pieces[i]) == 4) {
            return equalsIgnoringAsciiCase(pieces[i], "Hant") ? "zh-Hant" : "zh-Hans";
        }
    }
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (graphemeCount(pieces[i]) == 2) {
            const std::string region = asciiUppercased(pieces[i]);
            const bool traditional =
                std::find(kTraditionalRegions.begin(), kTraditionalRegions.end(), region) !=
                kTraditionalRegions.end();
            return traditional ? "zh-Hant" : "zh-Hans";
        }
    }
    return "zh-Hans";
}

// ---- Chunks

// Character break iterators are costly to build; each thread keeps one.
icu::BreakIterator& characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "createCharacterInstance");
        return created;
    }();
    return *iterator;
}

// A place between two grapheme clusters: bytes and UTF-16 units from the start of the text.
struct Boundary {
    std::size_t byte = 0;
    std::size_t unit = 0;
};

// The cluster boundaries of valid UTF-8 `text`, read one at a time so a long text never needs
// them all at once.
class ClusterWalk {
public:
    explicit ClusterWalk(std::string_view text)
        : bytes_(reinterpret_cast<const std::uint8_t*>(text.data())) {
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&ut_, text.data(), static_cast<int64_t>(text.size()), &status);
        check(status, "utext_openUTF8");
        breaks_.setText(&ut_, status);
        if (U_FAILURE(status)) {
            utext_close(&ut_);
            check(status, "BreakIterator::setText");
        }
    }
    ~ClusterWalk() { utext_close(&ut_); }
    ClusterWalk(const ClusterWalk&) = delete;
    ClusterWalk& operator=(const ClusterWalk&) = delete;

    // The boundary after the next cluster, or none at the end of the text.
    std::optional<Boundary> next() {
        const std::int32_t end = breaks_.next();
        if (end == icu::BreakIterator::DONE) return std::nullopt;
        const auto stop = static_cast<std::size_t>(end);
        for (; at_.byte < stop; ++at_.byte) {
            at_.unit += (bytes_[at_.byte] & 0xC0) != 0x80;  // one unit per scalar...
            at_.unit += bytes_[at_.byte] >= 0xF0;           // ...two above the BMP
        }
        return at_;
    }

private:
    const std::uint8_t* bytes_;
    icu::BreakIterator& breaks_ = characterBreaks();
    UText ut_ = UTEXT_INITIALIZER;
    Boundary at_;
};

bool isLineBreak(std::string_view cluster) { return cluster == "\n" || cluster == "\r\n"; }

bool isSentenceEnd(std::string_view cluster) {
    static constexpr std::array<std::string_view, 7> ends{"\u3002", "\uFF0E", ".",     "!",
                                                          "?",      "\uFF01", "\uFF1F"};
    return std::find(ends.begin(), ends.end(), cluster) != ends.end();
}

// A character is whitespace when its first scalar is.
bool isWhitespaceCluster(std::string_view cluster) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(cluster.data());
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT_UNSAFE(s, i, c);
    return u_isUWhiteSpace(c);
}

// The end of a chunk whose clusters lie between window[0] and window[end]: moved back to just
// after the last line break, else sentence end, else whitespace at or after the middle.
std::size_t betterEnd(std::string_view text, const std::vector<Boundary>& window, std::size_t end) {
    const std::size_t mid = end / 2;
    auto cluster = [&](std::size_t i) {
        return text.substr(window[i].byte, window[i + 1].byte - window[i].byte);
    };
    for (bool (*hit)(std::string_view) : {isLineBreak, isSentenceEnd, isWhitespaceCluster}) {
        for (std::size_t i = end; i-- > mid;) {
            if (hit(cluster(i))) return i + 1;
        }
    }
    return end;
}

bool holdsLetterMarkOrDigit(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    constexpr std::uint32_t kWanted = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c;
        U8_NEXT_UNSAFE(s, i, c);
        if ((U_GET_GC_MASK(c) & kWanted) != 0) return true;
    }
    return false;
}

}  // namespace

std::string_view toString(SelectionMode mode) {
    switch (mode) {
        case SelectionMode::translate:
            return "translate";
        case SelectionMode::polish:
            return "polish";
    }
    return "polish";
}

std::optional<SelectionMode> selectionModeFromString(std::string_view text) {
    if (text == "translate") return SelectionMode::translate;
    if (text == "polish") return SelectionMode::polish;
    return std::nullopt;
}

namespace ReadingTarget {

bool isValid(std::string_view code) { return !code.empty() && TranslationChoices::contains(code); }

std::string normalize(const std::optional<std::string>& identifier) {
    if (!identifier || identifier->empty()) return "en";
    std::string dashed = *identifier;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    std::vector<std::string> pieces;
    for (std::string_view piece : components(dashed)) pieces.emplace_back(piece);
    if (pieces.empty()) return "en";
    std::string base = lowercasedRoot(pieces.front());
    if (base.empty()) return "en";
    for (const Alias& alias : kAliases) {
        if (base == alias.from) base = alias.to;
    }
    if (base == "zh") return chineseTarget(pieces);
    return isValid(base) ? base : "en";
}

std::string resolve(const std::optional<std::string>& stored,
                    const std::optional<std::string>& preferred) {
    if (stored && isValid(*stored)) return *stored;
    return normalize(preferred);
}

std::string fallback(std::string_view target) {
    const std::vector<std::string_view> pieces = components(target);
    const std::string_view base = pieces.empty() ? target : pieces.front();
    return !target.empty() && base != "en" ? "en" : "";
}

}  // namespace ReadingTarget

namespace TextParts {

std::vector<TextPart> split(std::string_view input, std::size_t limit) {
    std::string storage;
    const std::string_view text = validUtf8View(input, storage);
    const std::size_t units = utf16Length(text);
    if (units <= limit) {
        const bool request = !trimWhitespacesAndNewlines(text).empty();
        return {TextPart{std::string(), std::string(text), std::string(), request}};
    }
    // The boundaries from the current chunk's start up to the first one past the limit.
    ClusterWalk walk(text);
    std::vector<Boundary> window;
    // A chunk holds at most `limit` clusters; the window holds their boundaries and one more.
    window.reserve(std::min(limit, units) + 2);
    window.push_back(Boundary{});
    bool walked = false;
    std::vector<TextPart> parts;
    for (;;) {
        while (!walked && window.back().unit - window.front().unit <= limit) {
            if (std::optional<Boundary> next = walk.next()) {
                window.push_back(*next);
            } else {
                walked = true;
            }
        }
        if (window.size() == 1) break;
        // The last cluster that fits; at least one cluster per chunk.
        std::size_t end = window.size() - 1;
        if (window[end].unit - window.front().unit > limit) --end;
        end = std::max<std::size_t>(end, 1);
        if (!walked || end < window.size() - 1) end = betterEnd(text, window, end);
        parts.push_back(
            makePart(text.substr(window.front().byte, window[end].byte - window.front().byte)));
        window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return parts;
}

TextPart makePart(std::string_view input) {
    std::string storage;
    const std::string_view piece = validUtf8View(input, storage);
    std::string content = trimWhitespacesAndNewlines(piece);
    if (content.empty()) return TextPart{std::string(piece), std::string(), std::string(), false};
    // Trimming keeps a substring, and content begins with a scalar that is not trimmed, so its
    // first occurrence is where the trimmed run ends.
    const std::size_t at = piece.find(content);
    TextPart part;
    part.prefix = std::string(piece.substr(0, at));
    part.suffix = std::string(piece.substr(at + content.size()));
    part.request = holdsLetterMarkOrDigit(content);
    part.content = std::move(content);
    return part;
}

std::string join(const std::vector<TextPart>& parts, const std::vector<std::string>& answers) {
    std::size_t size = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const TextPart& part = parts[i];
        size += part.prefix.size() + part.suffix.size() +
                (part.request && i < answers.size() ? answers[i].size() : part.content.size());
    }
    std::string joined;
    joined.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const TextPart& part = parts[i];
        joined += part.prefix;
        if (part.request && i < answers.size()) {
            joined += trimWhitespacesAndNewlines(answers[i]);
        } else {
            joined += part.content;
        }
        joined += part.suffix;
    }
    return joined;
}

bool exceedsLimit(std::string_view text, std::size_t limit) { return utf16Length(text) > limit; }

}  // namespace TextParts

}  // namespace dovra
