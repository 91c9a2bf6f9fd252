#pragma once

#include <functional>

#include "foundation/Subscription.hpp"
#include "stores/VoicePreferences.hpp"

namespace dovra {

// A page's hold on the voice preferences its opener keeps: read them, hand back an edited
// record (the opener stores it), and hear when they change, from the page or elsewhere. The
// page keeps no copy of its own. Main thread only.
struct PreferencesBinding {
    std::function<VoicePreferences()> get;
    std::function<void(const VoicePreferences&)> set;
    std::function<Subscription(std::function<void()>)> observe;
};

}  // namespace dovra
