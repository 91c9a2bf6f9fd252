/*
 * Compares the focus at the start with the focus now, most serious answer first: a secure field on
 * either side wins over any difference in place. Details missing on either side are not compared,
 * so they never count as a change.
 */
#include "desktop/TargetCheck.hpp"

#include "desktop/FocusedElement.hpp"

namespace dovra {

TargetCheck checkTarget(const std::optional<FocusedElement>& start,
                        const std::optional<FocusedElement>& current) {
    if (start && start->isSecure) return TargetCheck::secure;
    if (!current) return TargetCheck::sameTarget;
    if (current->isSecure) return TargetCheck::secure;
    if (current->isTextEntry == false) return TargetCheck::notTextField;
    if (!start) return TargetCheck::sameTarget;
    // Runs from coarse to fine, process, then window, then element; a process ID of 0 means
    // unknown.
    if (start->processID > 0 && current->processID > 0 && start->processID != current->processID)
        return TargetCheck::otherField;
    if (start->window && current->window && !(*start->window == *current->window))
        return TargetCheck::otherField;
    if (start->field && current->field && !(start->field->element == current->field->element))
        return TargetCheck::otherField;
    return TargetCheck::sameTarget;
}

}  // namespace dovra
