#pragma once

#include <cstddef>
#include <string_view>

namespace dovra::PurposeRules {

// Sizes in UTF-16 code units of the whole, untrimmed text.
// A dictation longer than this that holds a purpose instruction asks for a purpose rewrite.
inline constexpr std::size_t purposeRewriteThreshold = 5000;
// A dictation up to this long may always be polished; a revision takes no longer text.
inline constexpr std::size_t polishLimit = 6000;
// Nothing longer is polished or flagged.
inline constexpr std::size_t purposePolishLimit = 120000;

// Whether one sentence of the text asks, in its own words (not quoted, reported, negated or
// asked), what the text is for: an e-mail, minutes, a summary, a list, shorter, politer...
// Pure; callable from any thread.
bool containsPurposeInstruction(std::string_view text);
// 5001...120000 units and a purpose instruction.
bool wantsPurposeRewrite(std::string_view text);
// More than 120000 units, or more than 6000 without a purpose instruction.
bool isTranscriptTooLarge(std::string_view text);

}  // namespace dovra::PurposeRules
