#pragma once

#include <cstddef>
#include <string_view>

namespace dovra::RevisionRules {

// How long after an insertion it may still be revised by a spoken instruction.
inline constexpr double kWindowSeconds = 180;
// A revisable text: at least this many scalars once trimmed, at most this many UTF-16 units
// as inserted.
inline constexpr std::size_t kMinRevisableScalars = 2;
inline constexpr std::size_t kMaxRevisableUtf16Units = 6000;
// A spoken instruction: at most this many scalars once trimmed.
inline constexpr std::size_t kMaxInstructionScalars = 1000;

// Trimming removes whitespace and newlines at both ends; texts are UTF-8 (ill-formed bytes
// count as U+FFFD).
bool isRevisable(std::string_view text);
// Not empty once trimmed, not too long, and no NUL anywhere. The service client refuses an
// instruction that fails this before sending anything.
bool isValidInstruction(std::string_view text);

}  // namespace dovra::RevisionRules
