#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dovra::test {

// Sends `request` as it is over a new loopback connection and returns every byte that comes
// back until the server closes the connection; nullopt when the limit passes first. For
// checking what exactly a server sent, cut answers included.
std::optional<std::string> exchangeRaw(const std::string& address, int port,
                                       std::string_view request,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace dovra::test
