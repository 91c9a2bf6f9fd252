/*
 * Converts actions to their stored text and back through one shared table, so a new enumerator
 * needs a single row here to work in both directions.
 */
#include "dictation/NextAction.hpp"

#include <array>
#include <utility>

namespace dovra {

namespace {

constexpr std::array<std::pair<NextAction, std::string_view>, 7> kRawValues = {{
    {NextAction::retry, "retry"},
    {NextAction::login, "login"},
    {NextAction::quota, "quota"},
    {NextAction::dictionary, "dictionary"},
    {NextAction::wait, "wait"},
    {NextAction::newRecording, "new_recording"},
    {NextAction::restart, "restart"},
}};

}  // namespace

std::string_view rawValue(NextAction action) {
    for (const auto& [value, raw] : kRawValues) {
        if (value == action) return raw;
    }
    // Reached when the value has no row in the table, so such a value is stored as a retry.
    return "retry";
}

std::optional<NextAction> nextActionFromRaw(std::string_view raw) {
    for (const auto& [value, name] : kRawValues) {
        if (name == raw) return value;
    }
    return std::nullopt;
}

bool isNotNewRecording(NextAction action) {
    return rawValue(action) != rawValue(NextAction::newRecording);
}

}  // namespace dovra
