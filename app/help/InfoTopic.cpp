/*
 * Turns topics into text names and back, and builds the text keys of a card from those names, with
 * one switch as the table behind it all.
 */
#include "help/InfoTopic.hpp"

namespace dovra {

std::string_view rawValue(InfoTopic topic) {
    switch (topic) {
        case InfoTopic::dictation:
            return "dictation";
        case InfoTopic::realtime:
            return "realtime";
        case InfoTopic::translation:
            return "translation";
        case InfoTopic::style:
            return "style";
        case InfoTopic::strength:
            return "strength";
        case InfoTopic::dictionary:
            return "dictionary";
        case InfoTopic::selection:
            return "selection";
        case InfoTopic::purpose:
            return "purpose";
        case InfoTopic::appearance:
            return "appearance";
        case InfoTopic::keyboard:
            return "keyboard";
        case InfoTopic::offline:
            return "offline";
        case InfoTopic::desktop:
            return "desktop";
        case InfoTopic::usage:
            return "usage";
        case InfoTopic::reading:
            return "reading";
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return "dictation";
}

std::optional<InfoTopic> infoTopicFromRaw(std::string_view raw) {
    // Compares against rawValue, so a new topic is found here only once it is also listed in
    // allInfoTopics.
    for (InfoTopic topic : allInfoTopics) {
        if (rawValue(topic) == raw) return topic;
    }
    return std::nullopt;
}

std::string titleKey(InfoTopic topic) { return "info." + std::string(rawValue(topic)) + ".title"; }

std::string bodyKey(InfoTopic topic) {
    // Only the body differs: the title key of reading stays "info.reading.title".
    if (topic == InfoTopic::reading) return "info.reading_mac.body";
    return "info." + std::string(rawValue(topic)) + ".body";
}

}  // namespace dovra
