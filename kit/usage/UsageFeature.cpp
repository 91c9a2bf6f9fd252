/*
 * Maps kinds of history entries and recordings to the usage names that isKnown accepts, with an
 * empty string where none applies.
 */
#include "usage/UsageFeature.hpp"

#include "meetings/Recording.hpp"
#include "service/VoiceOptions.hpp"

namespace dovra {

bool UsageFeature::isKnown(std::string_view name) {
    return name == dictation || name == polish || name == translation || name == meeting;
}

std::string UsageFeature::forHistoryKind(std::string_view source) {
    if (source == "dictation" || source == "keyboard" || source == "recovered") return dictation;
    if (source == selectionPolish || source == "revision") return polish;
    if (source == selectionTranslation) return translation;
    return "";
}

std::string UsageFeature::forRecordingSource(RecordingSource source) {
    switch (source) {
        case RecordingSource::recording:
        case RecordingSource::imported:
            return meeting;
        case RecordingSource::cloud:
            return "";
    }
    // Reached only by a value outside the named enumerators.
    return "";
}

// Gives a history kind, not a usage name; forHistoryKind turns it into polish or translation.
std::string UsageFeature::selectionKind(const VoiceOptions& options) {
    return options.translationTarget.empty() ? selectionPolish : selectionTranslation;
}

}  // namespace dovra
