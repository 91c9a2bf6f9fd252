/*
 * Turns bytes into Base64 text and back for two alphabets that differ only in their last two
 * characters. Both kinds of encoding share one routine, told which alphabet to use and whether to
 * pad. Both decoders check the length and strip trailing '=', then share one loop driven by a
 * lookup table built at compile time.
 */
#include "foundation/Base64.hpp"

#include <array>
#include <cstdint>

namespace dovra {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::uint8_t* data, std::size_t size, std::string_view alphabet,
                   bool pad) {
    std::string out;
    // Rounds up to whole groups of four, so 4 bytes reserve 8 characters; unpadded output may use
    // fewer.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t n =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One or two bytes may be left. The single byte 0x4D gives n = 0x4D0000, indices 19 and 16, so
    // "TQ" and, when padding, "==".
    std::size_t rest = size - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{data[i]} << 16;
        if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2) out += alphabet[(n >> 6) & 63];
        if (pad) out.append(rest == 1 ? 2 : 1, '=');
    }
    return out;
}

using Table = std::array<std::int8_t, 256>;

constexpr Table makeTable(std::string_view alphabet) {
    Table table{};
    // Zero cannot mark a character as absent, because it is the value of 'A'.
    for (auto& entry : table) entry = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr Table kStandardTable = makeTable(kStandard);
constexpr Table kUrlTable = makeTable(kUrl);

// Decodes unpadded text; a length of 1 mod 4 cannot come from any encoder.
std::optional<Bytes> decodeUnpadded(std::string_view text, const Table& table) {
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // The cast keeps a char above 127 from becoming a negative index where char is signed.
        std::int8_t v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Old bits may fall off the top of acc: at most 6 are still unread before this shift, so
        // at most 12 matter after it.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// The bound on pad keeps the index valid for text that is empty or consists only of '='.
std::string_view stripPadding(std::string_view text) {
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    return text.substr(0, text.size() - pad);
}

}  // namespace

std::string base64Encode(const Bytes& bytes) {
    return encode(bytes.data(), bytes.size(), kStandard, true);
}

std::string base64Encode(std::string_view bytes) {
    return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), kStandard,
                  true);
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Any '=' left after stripping at most two from the end is out of the alphabet and refused.
    return decodeUnpadded(stripPadding(text), kStandardTable);
}

std::string base64UrlEncode(const Bytes& bytes) {
    return encode(bytes.data(), bytes.size(), kUrl, false);
}

std::string base64UrlEncode(std::string_view bytes) {
    return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), kUrl, false);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
    std::string_view body = stripPadding(text);
    // Padding is optional, but once present it must complete a group of four: "TQ" and "TQ=="
    // pass, "TQ=" is refused.
    if (body.size() != text.size() && text.size() % 4 != 0) return std::nullopt;
    return decodeUnpadded(body, kUrlTable);
}

}  // namespace dovra
