#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/UserDefaults.hpp"

namespace dovra {

// Keeps the on-device recogniser's model loaded ahead of a take only where this program may
// use it: an open account whose on-device input is on in a language the recogniser knows. One
// lives while an account is open. Elsewhere the takes that need the model (a take's side
// attempt, a retry on the device) load it at their start, and it is let go after the
// recogniser's quiet time.
class OnDeviceModelKeeping {
public:
    struct Model {
        // Loads the model in the background and keeps it for the quiet time.
        std::function<void()> warm;
        // Lets it go (a take in progress keeps it until it ends).
        std::function<void()> release;
        // Whether the model is installed for `language`.
        std::function<bool(const std::string& language)> recognizes;

        // This machine's recogniser.
        static Model device();
    };

    // `languages` answers the open account's candidate languages (from its preferences); it is
    // called on the thread that changes an on-device setting.
    OnDeviceModelKeeping(std::shared_ptr<UserDefaults> defaults,
                         std::function<std::vector<std::string>()> languages,
                         Model model = Model::device());
    // The account closed: the model is let go.
    ~OnDeviceModelKeeping();
    OnDeviceModelKeeping(const OnDeviceModelKeeping&) = delete;
    OnDeviceModelKeeping& operator=(const OnDeviceModelKeeping&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
    DefaultsObservation observation_;
};

}  // namespace dovra
