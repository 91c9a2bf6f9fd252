#pragma once

#include "foundation/CancellationError.hpp"
#include "platform/APIError.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace dovra::test {

// Names what a test's further errors mean, or nothing for an error it does not know.
using ErrorName = std::function<std::optional<std::string>(const std::exception&)>;

// How a call ended: "ok", "cancelled", "<status> <code>" for an APIError (the code alone when
// no answer came back), `name`'s word for another error, else "failed".
inline std::string outcomeOf(const std::function<void()>& call, const ErrorName& name = {}) {
    try {
        call();
        return "ok";
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const APIError& error) {
        return error.status == 0 ? error.code : std::to_string(error.status) + " " + error.code;
    } catch (const std::exception& error) {
        if (name) {
            if (std::optional<std::string> named = name(error)) return *named;
        }
        return "failed";
    }
}

}  // namespace dovra::test
