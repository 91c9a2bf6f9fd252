/*
 * Turns loosely typed JSON about a speaker's voice and region into bounded structs, and writes
 * them back as exchanged JSON, a stored form and tab-separated prompt lines. A received analysis
 * comes in through parseVoiceAnalysis or parseProfileAnswer; both hand over to build, which caps
 * the lists but leaves all text except the summary uncleaned. An analysis is therefore cleaned and
 * cut on the way out, in jsonObject and promptLine, while a region is cleaned on the way in, by
 * make. The coded and decode pairs carry fields unchanged. normalizedLabel gives the short form in
 * which spoken and written labels are compared.
 */
#include "personalization/VoiceAnalysis.hpp"

#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <functional>
#include <map>
#include <set>

namespace dovra {
namespace {

constexpr std::size_t kMaxSwaps = 8;
constexpr std::size_t kMaxWords = 12;
constexpr std::size_t kMaxTraits = 8;
constexpr std::size_t kMaxHabits = 40;
constexpr std::size_t kMaxSummary = 1200;
constexpr std::size_t kMaxLine = 420;

// Rewrites `text` scalar by scalar: `map` answers the replacement of one scalar, or nothing to
// keep it.
std::string mapScalars(std::string_view text,
                       const std::function<std::optional<UChar32>(UChar32)>& map) {
    // The view may point into this buffer, so it has to live as long as the loop reads from the
    // view.
    std::string storage;
    const std::string_view valid = validUtf8View(text, storage);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(valid.data());
    const auto length = static_cast<std::int32_t>(valid.size());
    std::string result;
    result.reserve(valid.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // Advances i past one whole scalar, which is why the loop header has no increment; start
        // to i are then the bytes of that scalar.
        U8_NEXT(bytes, i, length, c);
        if (auto replacement = map(c)) {
            // Four bytes is the longest UTF-8 form of one scalar.
            char buffer[4];
            std::int32_t n = 0;
            [[maybe_unused]] UBool error = false;
            U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), n, 4, *replacement, error);
            result.append(buffer, static_cast<std::size_t>(n));
        } else {
            result.append(
                valid.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return result;
}

// Format characters count too, not just tabs and newlines. The zero-width joiner is one of them,
// so an emoji built from joined parts falls apart into its parts with spaces between.
bool isControl(UChar32 c) {
    const auto category = u_charType(c);
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

// Marks are included so that a combining accent is kept along with its base letter.
bool isAlphanumeric(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// J: controls become spaces.
std::string cleanJ(std::string_view text) {
    return mapScalars(text, [](UChar32 c) -> std::optional<UChar32> {
        if (isControl(c)) return U' ';
        return std::nullopt;
    });
}

// P: controls and the line's separators become spaces; then trimmed and cut by characters.
std::string cleanP(std::string_view text, std::size_t characters) {
    // promptLine uses tabs between fields, commas between entries and "=" inside a swap, so none
    // of them may survive inside a value: "a,b=c" becomes "a b c". Trimming comes before the cut
    // so that leading blanks do not use up the allowance.
    std::string cleaned = mapScalars(text, [](UChar32 c) -> std::optional<UChar32> {
        if (isControl(c) || c == ',' || c == '=' || c == '@') return U' ';
        return std::nullopt;
    });
    return prefixGraphemes(trimWhitespaces(cleaned), characters);
}

std::string collapseSpaces(std::string text) {
    // Removes one space of a pair and searches again, so a run of any length ends as a single
    // space.
    std::size_t at;
    while ((at = text.find("  ")) != std::string::npos) text.erase(at, 1);
    return text;
}

// Works in one pass and does not search its own output again. `from` must not be empty, because
// the search position would then never advance.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    std::string result;
    std::size_t start = 0;
    std::size_t at;
    while ((at = text.find(from, start)) != std::string::npos) {
        result.append(text, start, at - start);
        result.append(to);
        start = at + from.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

// The first `count` scalars exactly.
std::string prefixOfScalars(std::string_view text, std::size_t count) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    for (std::size_t n = 0; n < count && i < length; ++n) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
    }
    return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

// A list of strings only; anything else in it makes the whole list absent.
std::optional<std::vector<std::string>> stringList(const Json& object, std::string_view key) {
    const Json* value = findMember(object, key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> result;
    for (const Json& item : *value) {
        if (!item.is_string()) return std::nullopt;
        result.push_back(item.get<std::string>());
    }
    return result;
}

std::string stringOrEmpty(const Json& object, std::string_view key) {
    return tolerantField<std::string>(object, key).value_or("");
}

// Newline runs shrink to two, leaving at most one blank line between paragraphs. The loop is
// needed because one replaceAll pass is not enough: five newlines become four, then three, then
// two.
std::string cleanSummary(std::string text) {
    // Must come before the lone "\r" is replaced, or each "\r\n" would turn into two newlines.
    text = replaceAll(std::move(text), "\r\n", "\n");
    text = replaceAll(std::move(text), "\r", "\n");
    text = mapScalars(text, [](UChar32 c) -> std::optional<UChar32> {
        // Narrower than isControl: newlines stay, and so do format characters, so joined emoji
        // survive in the summary.
        if ((c <= 0x1F && c != 0x0A) || c == 0x7F) return U' ';
        return std::nullopt;
    });
    while (text.find("\n\n\n") != std::string::npos) text = replaceAll(text, "\n\n\n", "\n\n");
    return prefixGraphemes(trimWhitespacesAndNewlines(text), kMaxSummary);
}

template <class T>
std::vector<T> firstOf(const std::vector<T>& list, std::size_t count) {
    // The smaller of the two counts keeps the end iterator inside a list shorter than `count`.
    return std::vector<T>(list.begin(), list.begin() + std::min(count, list.size()));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result += separator;
        result += parts[i];
    }
    return result;
}

const std::set<std::string>& analysisKeys() {
    static const std::set<std::string> keys = {"accent", "region", "swaps",  "words",
                                               "traits", "habits", "summary"};
    return keys;
}

}  // namespace

std::string utf16Prefix(std::string_view text, std::size_t limit) {
    return prefixUtf16(text, limit);
}

// Lists are cut to their limits here, but their strings stay as received; only the summary is
// cleaned at this point.
VoiceAnalysis VoiceAnalysis::build(const Json& object) {
    VoiceAnalysis analysis;
    analysis.accent = stringOrEmpty(object, "accent");
    analysis.region = stringOrEmpty(object, "region");
    if (const Json* swaps = findMember(object, "swaps"); swaps && swaps->is_array()) {
        // One element that is not an object discards the whole list, whereas an object lacking a
        // text "spoken" or "written" is merely skipped further down.
        bool allObjects = true;
        for (const Json& item : *swaps) allObjects = allObjects && item.is_object();
        if (allObjects) {
            std::size_t taken = 0;
            for (const Json& item : *swaps) {
                // Counts the elements looked at, not those accepted: if two of the first eight are
                // incomplete, six swaps result and the ninth is not tried.
                if (taken++ == kMaxSwaps) break;
                auto spoken = tolerantField<std::string>(item, "spoken");
                auto written = tolerantField<std::string>(item, "written");
                if (spoken && written) analysis.swaps.push_back({*spoken, *written});
            }
        }
    }
    if (auto words = stringList(object, "words")) analysis.words = firstOf(*words, kMaxWords);
    if (auto traits = stringList(object, "traits")) analysis.traits = firstOf(*traits, kMaxTraits);
    analysis.summary = cleanSummary(stringOrEmpty(object, "summary"));
    if (const Json* habits = findMember(object, "habits"); habits && habits->is_array()) {
        std::vector<std::vector<std::string>> lists;
        bool valid = true;
        for (const Json& item : *habits) {
            if (!item.is_array()) {
                valid = false;
                break;
            }
            std::vector<std::string> inner;
            for (const Json& text : item) {
                if (!text.is_string()) {
                    valid = false;
                    break;
                }
                inner.push_back(text.get<std::string>());
            }
            if (!valid) break;
            // A list of strings with a length other than two is skipped without spoiling the rest.
            // Elements past the limit are still checked, so a wrong type far down discards all
            // habits.
            if (inner.size() == 2 && lists.size() < kMaxHabits) lists.push_back(std::move(inner));
        }
        // Leaves the member unset for an empty result, so after build the habits are either absent
        // or hold at least one pair.
        if (valid && !lists.empty()) analysis.habits = std::move(lists);
    }
    return analysis;
}

// The list limits are applied again because an analysis from decode has not been through build.
// Each text is cleaned first and cut afterwards, in UTF-16 units.
Json VoiceAnalysis::jsonObject() const {
    Json object = Json::object();
    object["accent"] = utf16Prefix(cleanJ(accent), 60);
    object["region"] = utf16Prefix(cleanJ(region), 40);
    Json swapList = Json::array();
    for (const Swap& swap : firstOf(swaps, kMaxSwaps)) {
        swapList.push_back({{"spoken", utf16Prefix(cleanJ(swap.spoken), 16)},
                            {"written", utf16Prefix(cleanJ(swap.written), 16)}});
    }
    object["swaps"] = std::move(swapList);
    Json wordList = Json::array();
    for (const std::string& word : firstOf(words, kMaxWords))
        wordList.push_back(utf16Prefix(cleanJ(word), 16));
    object["words"] = std::move(wordList);
    Json traitList = Json::array();
    for (const std::string& trait : firstOf(traits, kMaxTraits))
        traitList.push_back(utf16Prefix(cleanJ(trait), 60));
    object["traits"] = std::move(traitList);
    // Line breaks are kept here, unlike in the other fields. The limit counts UTF-16 units while
    // build counts characters, so a summary of 1200 emoji of two units each passes build and is
    // cut to 600 here.
    object["summary"] = utf16Prefix(replaceAll(replaceAll(summary, "\r", ""), "\t", " "), 1200);
    // An empty list is treated like an absent one, and the key is left out.
    if (habits && !habits->empty()) {
        Json habitList = Json::array();
        for (const auto& habit : firstOf(*habits, kMaxHabits)) {
            Json inner = Json::array();
            for (const std::string& text : firstOf(habit, 2))
                inner.push_back(utf16Prefix(cleanJ(text), 16));
            habitList.push_back(std::move(inner));
        }
        object["habits"] = std::move(habitList);
    }
    return object;
}

std::string VoiceAnalysis::promptLine() const {
    std::vector<std::string> swapParts;
    for (const Swap& swap : firstOf(swaps, kMaxSwaps))
        swapParts.push_back(cleanP(swap.spoken, 12) + "=" + cleanP(swap.written, 12));
    std::vector<std::string> wordParts;
    for (const std::string& word : firstOf(words, kMaxWords)) wordParts.push_back(cleanP(word, 16));
    std::vector<std::string> traitParts;
    for (const std::string& trait : firstOf(traits, kMaxTraits))
        traitParts.push_back(cleanP(trait, 60));
    const std::string swapsPart = joined(swapParts, ",");
    const std::string wordsPart = joined(wordParts, ",");
    const std::string traitsPart = joined(traitParts, ",");
    const std::string accentPart = cleanP(accent, 60);
    const std::string regionPart = cleanP(region, 40);
    // A region alone does not make a line, and neither do the summary or habits, which have no
    // field in it.
    if (accentPart.empty() && swapsPart.empty() && wordsPart.empty() && traitsPart.empty())
        return "";
    // These fields keep their tabs even when empty, so each is found by its position; with no
    // region the accent is followed by two tabs. Only the traits at the end are optional.
    std::string line =
        "@voice\t" + accentPart + "\t" + regionPart + "\t" + swapsPart + "\t" + wordsPart;
    if (!traitsPart.empty()) line += "\t" + traitsPart;
    if (graphemeCount(line) > kMaxLine) {
        line = prefixGraphemes(line, kMaxLine);
        // Falls back to the last comma so that no half entry is left: a line cut at "calm,chee"
        // ends with "calm". Commas inside values were already replaced by cleanP, so a comma here
        // separates entries. Without one the plain cut stands.
        if (const auto comma = line.rfind(','); comma != std::string::npos) line.resize(comma);
    }
    return line;
}

// Swaps already present win: they are copied untouched, and a learned pair with the same spoken
// label is not added even if its written form differs.
VoiceAnalysis VoiceAnalysis::merging(const std::vector<VoiceEvidence::Pair>& pairs) const {
    VoiceAnalysis result = *this;
    std::map<std::string, std::string> seen;
    for (const Swap& swap : swaps)
        seen.emplace(normalizedLabel(swap.spoken), normalizedLabel(swap.written));
    for (const VoiceEvidence::Pair& pair : pairs) {
        const std::string s = normalizedLabel(pair.spoken);
        const std::string w = normalizedLabel(pair.written);
        if (result.swaps.size() < kMaxSwaps && !s.empty() && !w.empty() && s != w &&
            !seen.contains(s)) {
            result.swaps.push_back({s, w});
        }
        // Runs for refused pairs as well, so the first pair with a given spoken label decides.
        // After "b" to "b" is refused, a later "b" to "v" is refused too.
        seen.emplace(s, w);
    }
    return result;
}

// Writes the fields without cleaning or limits, so that decode gives back an equal analysis.
// Habits that are present but empty are written as an empty list and stay distinct from absent
// ones.
Json VoiceAnalysis::coded() const {
    Json object = Json::object();
    object["accent"] = accent;
    object["region"] = region;
    Json swapList = Json::array();
    for (const Swap& swap : swaps)
        swapList.push_back({{"spoken", swap.spoken}, {"written", swap.written}});
    object["swaps"] = std::move(swapList);
    object["words"] = words;
    object["traits"] = traits;
    object["summary"] = summary;
    if (habits) object["habits"] = *habits;
    return object;
}

VoiceAnalysis VoiceAnalysis::decode(const Json& json) {
    if (!json.is_object()) throw JsonError(JsonError::Kind::notAnObject, "", "not an analysis");
    VoiceAnalysis analysis;
    analysis.accent = requireField<std::string>(json, "accent");
    analysis.region = requireField<std::string>(json, "region");
    for (const Json& swap : requireArray(json, "swaps")) {
        analysis.swaps.push_back({requireField<std::string>(swap, "spoken"),
                                  requireField<std::string>(swap, "written")});
    }
    for (const Json& word : requireArray(json, "words"))
        analysis.words.push_back(valueTo<std::string>(word, "words"));
    for (const Json& trait : requireArray(json, "traits"))
        analysis.traits.push_back(valueTo<std::string>(trait, "traits"));
    analysis.summary = requireField<std::string>(json, "summary");
    // A missing key and an explicit null both mean no habits. Inner lists of any length are
    // accepted, unlike in build.
    if (const Json* habits = findMember(json, "habits"); habits && !habits->is_null()) {
        std::vector<std::vector<std::string>> lists;
        for (const Json& habit : requireArray(json, "habits")) {
            if (!habit.is_array())
                throw JsonError(JsonError::Kind::typeMismatch, "habits", "not a list");
            std::vector<std::string> inner;
            for (const Json& text : habit) inner.push_back(valueTo<std::string>(text, "habits"));
            lists.push_back(std::move(inner));
        }
        analysis.habits = std::move(lists);
    }
    return analysis;
}

std::optional<VoiceAnalysis> parseVoiceAnalysis(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    // A single unknown key refuses the whole value, but a known key of the wrong type does not,
    // because build treats it as absent. An empty object gives an empty analysis.
    for (const auto& [key, member] : value.items()) {
        if (!analysisKeys().contains(key)) return std::nullopt;
    }
    return VoiceAnalysis::build(value);
}

std::optional<VoiceAnalysis> parseProfileAnswer(const Json& answer) {
    const Json* profile = findMember(answer, "profile");
    if (profile == nullptr || !profile->is_object()) return std::nullopt;
    return VoiceAnalysis::build(*profile);
}

std::optional<SpeakerRegion> SpeakerRegion::make(std::string_view country, std::string_view area,
                                                 const std::optional<std::string>& accent) {
    // Counts bytes, and lower case is refused rather than raised: "us" gives nothing.
    if (country.size() != 2) return std::nullopt;
    for (char c : country) {
        if (c < 'A' || c > 'Z') return std::nullopt;
    }
    SpeakerRegion region;
    region.country = std::string(country);
    region.area = cleanArea(area);
    // Any other accent leaves the field empty and does not refuse the region; an area that cleans
    // away to nothing is accepted in the same way.
    if (accent && (*accent == "strong" || *accent == "none")) region.accent = *accent;
    return region;
}

// Replaces unwanted characters, then tidies the spaces this leaves: "--St. John's (East)" first
// becomes "--St. John's East" and then loses its dashes. Text with no letter, mark or number comes
// out empty.
std::string SpeakerRegion::cleanArea(std::string_view area) {
    std::string text = mapScalars(area, [](UChar32 c) -> std::optional<UChar32> {
        if (isAlphanumeric(c) && c != '_') return std::nullopt;
        if (c == ' ' || c == ',' || c == '.' || c == '\'' || c == 0x2019 || c == '-')
            return std::nullopt;
        return U' ';
    });
    text = trimWhitespaces(collapseSpaces(std::move(text)));
    // Drop leading scalars until an alphanumeric one.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        // A separate position is advanced so that i still points at the alphanumeric scalar when
        // the loop stops, and the erase below spares it.
        std::int32_t next = i;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (isAlphanumeric(c)) break;
        i = next;
    }
    text.erase(0, static_cast<std::size_t>(i));
    // Trimmed once more because the cut may fall just after a space.
    return trimWhitespaces(utf16Prefix(text, 40));
}

Json SpeakerRegion::jsonObject() const {
    return Json{{"country", country}, {"area", area}, {"accent", accent}};
}

// An empty area keeps its tab, so the accent, when there is one, is the fourth field.
std::string SpeakerRegion::promptLine() const {
    std::string line = "@speaker\t" + country + "\t" + area;
    if (!accent.empty()) line += "\t" + accent;
    return line;
}

Json SpeakerRegion::coded() const { return jsonObject(); }

// Takes the three strings as stored; the country, area and accent rules of make are not applied
// again.
SpeakerRegion SpeakerRegion::decode(const Json& json) {
    return {requireField<std::string>(json, "country"), requireField<std::string>(json, "area"),
            requireField<std::string>(json, "accent")};
}

std::optional<SpeakerRegion> parseSpeakerRegion(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    for (const auto& [key, member] : value.items()) {
        if (key != "country" && key != "area" && key != "accent") return std::nullopt;
    }
    // Only the country is indispensable: an area or accent of the wrong type counts as missing.
    auto country = tolerantField<std::string>(value, "country");
    if (!country) return std::nullopt;
    return SpeakerRegion::make(*country, stringOrEmpty(value, "area"),
                               tolerantField<std::string>(value, "accent"));
}

std::string normalizedLabel(const Json& value) {
    if (!value.is_string()) return "";
    // Picks the overload for std::string. Without that overload the call would be ambiguous, since
    // a std::string converts to both Json and std::string_view.
    return normalizedLabel(value.get_ref<const std::string&>());
}

std::string normalizedLabel(std::string_view text) {
    std::string label = mapScalars(text, [](UChar32 c) -> std::optional<UChar32> {
        // "=" becomes a space, so code that joins two labels as "spoken=written" gets a key that
        // can be split in only one way.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '@' || c == '=' || c == ',') return U' ';
        return std::nullopt;
    });
    // Lower-cased before the cut: "İ" lower-cases to two scalars, and a label cut first would
    // come out longer than 12 and be cut again the next time it is normalized.
    label = lowercasedRoot(trimWhitespacesAndNewlines(collapseSpaces(std::move(label))));
    // The cut may end on a space, hence the second trim: "information desk" is cut to "information
    // " and ends as "information".
    if (scalarCount(label) > 12) label = trimWhitespacesAndNewlines(prefixOfScalars(label, 12));
    return label;
}

}  // namespace dovra
