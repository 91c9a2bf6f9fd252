#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// The features that have an info card. The raw values are the case names; the card's texts are
// keys of the default table "Localizable".
enum class InfoTopic {
    dictation,
    realtime,
    translation,
    style,
    strength,
    dictionary,
    selection,
    purpose,
    appearance,
    keyboard,
    offline,
    desktop,
    usage,
    reading,
};

inline constexpr std::array<InfoTopic, 14> allInfoTopics = {
    InfoTopic::dictation,  InfoTopic::realtime,   InfoTopic::translation, InfoTopic::style,
    InfoTopic::strength,   InfoTopic::dictionary, InfoTopic::selection,   InfoTopic::purpose,
    InfoTopic::appearance, InfoTopic::keyboard,   InfoTopic::offline,     InfoTopic::desktop,
    InfoTopic::usage,      InfoTopic::reading};

std::string_view rawValue(InfoTopic topic);
// Exactly one of the case names, case-sensitive; anything else gives none.
std::optional<InfoTopic> infoTopicFromRaw(std::string_view raw);

// "info.<raw>.title".
std::string titleKey(InfoTopic topic);
// "info.<raw>.body"; the reading card explains the desktop's own reading target.
std::string bodyKey(InfoTopic topic);

}  // namespace dovra
