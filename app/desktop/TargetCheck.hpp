#pragma once

#include <optional>

namespace dovra {

struct FocusedElement;

// Whether the focus is still where a dictation began.
enum class TargetCheck { sameTarget, otherField, notTextField, secure };

TargetCheck checkTarget(const std::optional<FocusedElement>& start,
                        const std::optional<FocusedElement>& current);

}  // namespace dovra
