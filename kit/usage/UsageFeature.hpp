#pragma once

#include <string>
#include <string_view>

namespace dovra {

enum class RecordingSource;
struct VoiceOptions;

// The feature names the service counts usage under, and how the kinds other parts record map
// to them, so that every list labels an activity alike.
struct UsageFeature {
    static constexpr const char* dictation = "dictation";
    static constexpr const char* polish = "polish";
    static constexpr const char* translation = "translation";
    static constexpr const char* meeting = "meeting";
    // History kinds the selection polish records.
    static constexpr const char* selectionPolish = "selection-polish";
    static constexpr const char* selectionTranslation = "selection-translation";

    // "dictation", "polish", "translation" and "meeting".
    static bool isKnown(std::string_view name);
    // The feature of a history entry's source, or "".
    static std::string forHistoryKind(std::string_view source);
    // "meeting" for a recorded or imported recording, "" for a cloud one.
    static std::string forRecordingSource(RecordingSource source);
    // The history kind a selection request with `options` records.
    static std::string selectionKind(const VoiceOptions& options);
};

}  // namespace dovra
