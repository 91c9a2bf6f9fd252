/*
 * Creates, prints and reads UUIDs held as 16 raw bytes. Printing places hyphens by byte index and
 * parsing by text position, and the two must agree.
 */
#include "foundation/Uuid.hpp"

#include "foundation/Bytes.hpp"
#include "foundation/Hex.hpp"

#include <algorithm>

namespace dovra {
namespace {

constexpr std::size_t kTextLength = 36;

// These match the breaks before bytes 4, 6, 8 and 10 in format: byte 6 follows 12 digits and one
// hyphen, so its own hyphen is at 13.
bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::string format(const Uuid& uuid, const char* digits) {
    std::string out;
    out.reserve(kTextLength);
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[uuid.bytes[i] >> 4];
        out += digits[uuid.bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

Uuid Uuid::random() {
    Bytes raw = randomBytes(16);
    Uuid uuid;
    std::copy(raw.begin(), raw.end(), uuid.bytes.begin());
    // The other bits stay random: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // The fixed length keeps text[i + 1] in range, as the last pair starts at 34, and leaves 32
    // digits for exactly 16 bytes.
    if (text.size() != kTextLength) return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < kTextLength;) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexDigitValue(text[i]);
        int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return uuid;
}

std::string Uuid::lowercased() const { return format(*this, "0123456789abcdef"); }
std::string Uuid::uppercased() const { return format(*this, "0123456789ABCDEF"); }

std::string newUuidLowercase() { return Uuid::random().lowercased(); }
std::string newUuidUppercase() { return Uuid::random().uppercased(); }
bool isValidUuid(std::string_view text) { return Uuid::parse(text).has_value(); }

}  // namespace dovra
