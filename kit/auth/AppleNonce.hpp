#pragma once

#include <string>
#include <string_view>

namespace dovra {

// The nonce of an Apple sign-in: the raw text goes to the identity service, its SHA-256 (as
// 64 lower-case hex digits) into Apple's request.
struct AppleNonce {
    std::string raw;
    std::string sha256;

    explicit AppleNonce(std::string raw);

    // The 65 characters nonces are drawn from: digits, letters, "-", "." and "_".
    static std::string_view alphabet();
    // `length` characters (at least 1) drawn uniformly from the alphabet with the system's
    // secure random source.
    static AppleNonce random(int length = 32);

    bool operator==(const AppleNonce&) const = default;
};

}  // namespace dovra
