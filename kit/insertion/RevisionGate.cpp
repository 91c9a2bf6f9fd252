/*
 * Decides whether a source may be revised through ordered early returns, so a refusal names just
 * the first failing check.
 */
#include "insertion/RevisionGate.hpp"

#include "foundation/Text.hpp"
#include "service/RevisionRules.hpp"

namespace dovra::RevisionGate {

RevisionDecision decide(const std::optional<RevisionSource>& source,
                        const std::optional<std::string>& currentAccount, Date now) {
    // Has to stay first, because the later checks dereference the source.
    if (!source) return RevisionDecision::noSource;
    if (!currentAccount || !canonicallyEqual(*currentAccount, source->accountID)) {
        return RevisionDecision::accountChanged;
    }
    if (!source->isRecent(now)) return RevisionDecision::expired;
    if (!RevisionRules::isRevisable(source->text)) return RevisionDecision::sourceTooLong;
    return RevisionDecision::allowed;
}

}  // namespace dovra::RevisionGate
