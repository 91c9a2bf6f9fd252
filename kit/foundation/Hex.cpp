/*
 * Converts bytes to hex text and back; both encoders share one loop, and decoding refuses the
 * whole text at the first bad pair.
 */
#include "foundation/Hex.hpp"

namespace dovra {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

std::string encode(const unsigned char* data, std::size_t size) {
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0x3F gives '3', then 'f'.
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string hexEncode(const Bytes& bytes) { return encode(bytes.data(), bytes.size()); }

std::string hexEncode(std::string_view bytes) {
    // Unsigned bytes keep the shift in encode within 0 to 15; a negative char would index before
    // kDigits.
    return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> hexDecode(std::string_view text) {
    // Empty text passes and decodes to empty Bytes, not nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexDigitValue(text[2 * i]);
        int lo = hexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

}  // namespace dovra
