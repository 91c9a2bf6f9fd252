/*
 * Tests a source's age against the revision window and compares sources, exactly in time but by
 * canonical equivalence in account and text.
 */
#include "insertion/RevisionSource.hpp"

#include "foundation/Text.hpp"
#include "service/RevisionRules.hpp"

namespace dovra {

bool RevisionSource::isRecent(Date now) const {
    const double elapsed = now.secondsSince2001 - capturedAt.secondsSince2001;
    // Written so that NaN falls outside.
    return elapsed >= 0 && elapsed < RevisionRules::kWindowSeconds;
}

bool RevisionSource::operator==(const RevisionSource& other) const {
    return capturedAt == other.capturedAt && canonicallyEqual(accountID, other.accountID) &&
           canonicallyEqual(text, other.text);
}

}  // namespace dovra
