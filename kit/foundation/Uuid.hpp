#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// A 128-bit UUID. Text is 8-4-4-4-12 hex digits; ids that travel or are stored print in lower
// case, temporary file names in upper case (the platform's default form).
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Version 4 (random), from the OpenSSL generator.
    static Uuid random();
    // Accepts the 36-character hyphenated form in either case; anything else gives nullopt.
    static std::optional<Uuid> parse(std::string_view text);

    std::string lowercased() const;
    std::string uppercased() const;

    bool operator==(const Uuid&) const = default;
};

// A new random UUID as lower-case text (record ids, device ids, sync ids).
std::string newUuidLowercase();
// A new random UUID as upper-case text.
std::string newUuidUppercase();
bool isValidUuid(std::string_view text);

}  // namespace dovra
