#pragma once

#include <string>
#include <variant>

#include "recognition/OfflineBlockReason.hpp"

namespace dovra {

// Which way a dictation goes when on-device input is considered.
struct OfflineRoute {
    struct Offline {  // recognized on the device, in `language`
        std::string language;
        bool operator==(const Offline&) const = default;
    };
    struct Blocked {  // cannot go on the device, for `reason`
        OfflineBlockReason reason;
        bool operator==(const Blocked&) const = default;
    };
    struct Cloud {  // through the service
        bool operator==(const Cloud&) const = default;
    };

    std::variant<Offline, Blocked, Cloud> value = Cloud{};

    static OfflineRoute offline(std::string language) { return {Offline{std::move(language)}}; }
    static OfflineRoute blocked(OfflineBlockReason reason) { return {Blocked{reason}}; }
    static OfflineRoute cloud() { return {Cloud{}}; }

    bool operator==(const OfflineRoute&) const = default;
};

}  // namespace dovra
