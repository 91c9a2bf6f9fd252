/*
 * Decides by regular expressions whether a dictated text says what it is for, and from that and
 * its length whether it wants a purpose rewrite or is too large. The text is cut into sentences,
 * and a sentence counts as an instruction when the purpose pattern matches and neither the quote
 * nor the reported-speech pattern does. The first such sentence settles the answer, so a quotation
 * elsewhere in the text does not cancel it.
 */
#include "service/PurposeRules.hpp"

#include <cstdlib>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "foundation/Text.hpp"
#include "foundation/Utf8.hpp"

namespace dovra::PurposeRules {
namespace {

// The patterns are written in ICU's syntax, which decides what \b, \s and $ mean.
constexpr const char* kSentencePattern = "[^。！？.!?\\n]+[。！？.!?]?";

// The straight apostrophe is not listed, so "it's" does not make a sentence count as quoted.
constexpr const char* kQuotePattern = "[「」『』“”\"‘’]";

// The alternative between ^ and $ must fill the whole sentence, apart from closing 。 and white
// space; the others may match anywhere in it. Each sentence is matched by itself, so ^ means the
// start of the sentence, not of the text.
constexpr const char* kPurposePattern =
    "(?:メール|手紙|チャット)で送れる(?:形|文面|文章)に(?:して|整え|まとめ)"
    "|(?:学術的|論文調)に(?:書き直|書い|整え|して)"
    "|^(?:要点だけ|箇条書きサマリー|論文用|メール用)[。\\s]*$"
    "|\\b(?:summarize|summarise) (?:this|it|the (?:text|speech|notes))\\b"
    "|(?:議事録|メール|チャット|論文|レポート)(?:用|向け)?(?:に|として|の文面に)(?:要点だけ|短く|"
    "丁寧に)?"
    "(?:まとめ|整え|仕上げ|作り直|書き直|して|書い)"
    "|(?:箇条書き)?(?:サマリー|要約)(?:に|で)?(?:して|まとめ)"
    "|(?:論文用|メール用|議事録用)(?:です|で|に)"
    "|(?:これは|この文章は|以下は)?[^。\\n]{0,20}(?:メール|議事録|箇条書き|チャット)(?:の文面|"
    "の本文|の返信)?"
    "(?:です|にして|にしてください|で書いて|形式で|として)"
    "|箇条書き(?:で|に)"
    "|(?:リスト|一覧|表|箇条書き|要点|[0-9０-９一二三四五]+行)(?:だけ)?(?:に|で)?(?:まとめ|して|"
    "にして)"
    "|(?:短く|丁寧に|敬語に|敬語で|カジュアルに)(?:して|まとめ|書いて)"
    "|\\b(?:this is an? (?:email|e-mail|letter|message|reply)"
    "|(?:write|format|make) (?:this|it) (?:as|into|a list|short|shorter|polite)"
    "|(?:make|put) (?:this|it) (?:in|into) (?:a )?(?:list|bullets?)"
    "|keep it short"
    "|these are (?:the )?(?:meeting )?(?:minutes|notes)"
    "|this is (?:the )?(?:meeting )?minutes)\\b";

// A match here rules a sentence out: "He said make it short" fits the purpose pattern through
// "make it short" but fails on "said". The [？?]$ branch depends on the sentence pattern keeping
// the closing mark.
constexpr const char* kReportedSpeechPattern =
    "(?:さん|様|君)[、,：:]"
    "|(?:と|って)(?:言|頼|依頼|指示|書)"
    "|(?:しないで|まとめないで|にしないで|不要|しなくて|必要はない)"
    "|[？?]$"
    "|\\b(?:said|says|asked|told|quoted|don't|do not|should we|can you tell)\\b";

// A fixed pattern that does not compile is a fault of this program, not of its input.
std::unique_ptr<icu::RegexPattern> compile(const char* pattern, uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), flags, where, status));
    if (U_FAILURE(status) || !compiled) std::abort();
    return compiled;
}

struct Patterns {
    std::unique_ptr<icu::RegexPattern> sentence = compile(kSentencePattern, 0);
    std::unique_ptr<icu::RegexPattern> purpose = compile(kPurposePattern, UREGEX_CASE_INSENSITIVE);
    std::unique_ptr<icu::RegexPattern> quote = compile(kQuotePattern, 0);
    std::unique_ptr<icu::RegexPattern> reportedSpeech =
        compile(kReportedSpeechPattern, UREGEX_CASE_INSENSITIVE);
};

// Compiled on first use; a function-local static is initialised once even when threads race.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// Matchers are made per call: a compiled pattern is shared, a matcher is not.
bool found(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher) return false;
    const bool result = matcher->find(status);
    return U_SUCCESS(status) && result;
}

// Without the trim, the space after a full stop would lead the next sentence and keep ^ from
// matching. The trim works on UTF-8, hence the conversion both ways.
icu::UnicodeString trimmedSentence(const icu::UnicodeString& piece) {
    std::string utf8;
    piece.toUTF8String(utf8);
    return icu::UnicodeString::fromUTF8(trimWhitespacesAndNewlines(utf8));
}

bool isInstruction(const Patterns& all, const icu::UnicodeString& sentence) {
    return found(*all.purpose, sentence) && !found(*all.quote, sentence) &&
           !found(*all.reportedSpeech, sentence);
}

}  // namespace

bool containsPurposeInstruction(std::string_view text) {
    const Patterns& all = patterns();
    std::string storage;
    const std::string_view valid = validUtf8View(text, storage);
    const icu::UnicodeString whole = icu::UnicodeString::fromUTF8(
        icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to `whole` instead of copying it, so `whole` must outlive it.
    std::unique_ptr<icu::RegexMatcher> sentences(all.sentence->matcher(whole, status));
    if (U_FAILURE(status) || !sentences) return false;
    while (sentences->find(status) && U_SUCCESS(status)) {
        const int32_t start = sentences->start(status);
        const int32_t end = sentences->end(status);
        if (U_FAILURE(status)) return false;
        if (isInstruction(all, trimmedSentence(whole.tempSubStringBetween(start, end))))
            return true;
    }
    return false;
}

bool wantsPurposeRewrite(std::string_view text) {
    const std::size_t length = utf16Length(text);
    // The length tests come first, so the patterns run only on texts that could qualify.
    return length > purposeRewriteThreshold && length <= purposePolishLimit &&
           containsPurposeInstruction(text);
}

bool isTranscriptTooLarge(std::string_view text) {
    const std::size_t length = utf16Length(text);
    if (length > purposePolishLimit) return true;
    // At 7000 units the text is too large unless it holds an instruction; at 6000 the patterns are
    // not run at all.
    return length > polishLimit && !containsPurposeInstruction(text);
}

}  // namespace dovra::PurposeRules
