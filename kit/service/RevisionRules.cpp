/*
 * Checks the size limits of a text to be revised and of a spoken instruction.
 */
#include "service/RevisionRules.hpp"

#include "foundation/Text.hpp"

#include <string>

namespace dovra::RevisionRules {

bool isRevisable(std::string_view text) {
    // The units differ: an emoji beyond U+FFFF is one scalar but two UTF-16 units.
    return scalarCount(trimWhitespacesAndNewlines(text)) >= kMinRevisableScalars &&
           utf16Length(text) <= kMaxRevisableUtf16Units;
}

bool isValidInstruction(std::string_view text) {
    const std::string trimmed = trimWhitespacesAndNewlines(text);
    return !trimmed.empty() && scalarCount(trimmed) <= kMaxInstructionScalars &&
           text.find('\0') == std::string_view::npos;
}

}  // namespace dovra::RevisionRules
