#include "auth/AppleNonce.hpp"

#include <algorithm>
#include <utility>

#include "foundation/Bytes.hpp"
#include "foundation/Sha256.hpp"

namespace dovra {

AppleNonce::AppleNonce(std::string rawText) : raw(std::move(rawText)), sha256(sha256Hex(raw)) {}

std::string_view AppleNonce::alphabet() {
    static constexpr std::string_view kAlphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._";
    return kAlphabet;
}

AppleNonce AppleNonce::random(int length) {
    const std::size_t count = static_cast<std::size_t>(std::max(length, 1));
    const std::string_view letters = alphabet();
    // Bytes at or above the largest multiple of the alphabet's size are drawn again, so every
    // character is equally likely.
    const unsigned limit = 256 - 256 % static_cast<unsigned>(letters.size());
    std::string text;
    text.reserve(count);
    while (text.size() < count) {
        for (std::uint8_t byte : randomBytes(count - text.size() + 8)) {
            if (byte >= limit) continue;
            text += letters[byte % letters.size()];
            if (text.size() == count) break;
        }
    }
    return AppleNonce(std::move(text));
}

}  // namespace dovra
