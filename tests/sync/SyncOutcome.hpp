#pragma once

#include "sync/SyncStopped.hpp"
#include "tests/support/CallOutcome.hpp"

#include <functional>
#include <optional>
#include <string>
#include <typeinfo>

namespace dovra::test {

// How a call ended: as for any service call, or "stopped" when the account's sync stopped.
inline std::string syncOutcomeOf(const std::function<void()>& call) {
    return outcomeOf(call, [](const std::exception& error) -> std::optional<std::string> {
        if (dynamic_cast<const SyncStopped*>(&error)) return "stopped";
        return std::nullopt;
    });
}

}  // namespace dovra::test
