#pragma once

#include <string>

namespace dovra {

// Text recognised on the device for a take, and the request id under which the service is
// asked to polish it.
struct DeviceTextAttempt {
    std::string text;
    std::string requestID;

    bool operator==(const DeviceTextAttempt&) const = default;
};

}  // namespace dovra
