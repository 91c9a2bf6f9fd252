#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The words of a selection request: its two modes, the reading targets a translation may go
// into, and the cutting of a long selection into chunks the service accepts. Pure functions of
// their arguments; any thread.

namespace dovra {

enum class SelectionMode { translate, polish };

std::string_view toString(SelectionMode mode);
// "translate" or "polish"; anything else is no mode.
std::optional<SelectionMode> selectionModeFromString(std::string_view text);

// The answer of a translation.
struct ReadingResult {
    std::string text;            // trimmed, never empty
    std::string sourceLanguage;  // the detected language tag, or "und"
    std::string target;          // the target the service says it translated into
    bool operator==(const ReadingResult&) const = default;
};

// One chunk of a selection. Over the parts of one split, prefix + content + suffix in order
// gives the selected text back.
struct TextPart {
    std::string prefix;    // the whitespace before the content
    std::string content;   // sent to the service, or kept as it is
    std::string suffix;    // the whitespace after the content
    bool request = false;  // false: the content passes through unchanged
    bool operator==(const TextPart&) const = default;
};

// Target codes: those of TranslationChoices::all, compared case-sensitively.
namespace ReadingTarget {

bool isValid(std::string_view code);
// A system language or localization ("pt-BR", "zh_TW", "zh-Hant-HK") as a supported target:
// aliases replaced ("iw" → "he", "tl" → "fil", ...), Chinese by script, else by region, region
// and script dropped otherwise; anything unsupported, missing or empty gives "en".
std::string normalize(const std::optional<std::string>& identifier);
// The stored choice when it is a supported target, else the normalised preferred language.
std::string resolve(const std::optional<std::string>& stored,
                    const std::optional<std::string>& preferred);
// The second target a translation may come back in: "en" unless the base language is English
// (or the target is empty), then "".
std::string fallback(std::string_view target);

}  // namespace ReadingTarget

namespace TextParts {

// The chunk size every caller uses, in UTF-16 code units.
inline constexpr std::size_t limit = 5000;

// Chunks of at most `limit` UTF-16 units in text order, never cutting a grapheme cluster (a
// single cluster longer than the limit is a chunk of its own); each cut is moved back to the
// last line break, else sentence end, else whitespace in the second half of the chunk. A text
// within the limit is one part, sent when it is not blank. Ill-formed UTF-8 is read repaired.
std::vector<TextPart> split(std::string_view text, std::size_t limit);
// One piece's part: the content trimmed of whitespace and newlines, sent only when it holds a
// letter, mark or digit.
TextPart makePart(std::string_view piece);
// The parts again, each requested part's content replaced by its answer (trimmed) when there
// is one.
std::string join(const std::vector<TextPart>& parts, const std::vector<std::string>& answers);
bool exceedsLimit(std::string_view text, std::size_t limit);

}  // namespace TextParts

}  // namespace dovra
