#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/Date.hpp"

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dovra {

using Json = nlohmann::json;

// Our one error for JSON that cannot be read or written; `key` names the member at fault
// (empty for whole-document errors).
class JsonError : public std::runtime_error {
public:
    enum class Kind {
        syntax,        // not JSON at all
        notAnObject,   // an object was required
        missingKey,    // a required member is absent or null
        typeMismatch,  // present with another JSON type
        outOfRange,    // a number that does not fit the requested type, or not whole
        invalidData,   // text that does not decode (Base64)
        notFinite,     // NaN or infinity cannot be written
        tooDeep,       // arrays and objects nested deeper than kMaxJsonDepth
    };

    JsonError(Kind kind, std::string key, const std::string& detail);

    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }

private:
    Kind kind_;
    std::string key_;
};

// ---- Parsing. All JSON text from outside (answers, streams, stored files, request bodies) is
// read through these three, which refuse a document whose arrays and objects nest deeper than
// kMaxJsonDepth. Copying, comparing and writing a value recurse once per level, so an answer of
// a few hundred thousand nested arrays would otherwise overflow the stack.

inline constexpr int kMaxJsonDepth = 512;

// Any JSON document, invalid UTF-8 repaired with U+FFFD first; throws JsonError(syntax) or
// JsonError(tooDeep).
Json parseJson(std::string_view text);
// Only a JSON object counts; anything else (garbage, arrays, numbers, too deep) gives nullopt.
// Invalid UTF-8 is repaired as parseJson does. Never throws.
std::optional<Json> parseObjectLenient(std::string_view text);
// Any JSON document exactly as given: nullopt when it is not strict JSON (ill-formed UTF-8
// included) or nests too deep. Never throws.
std::optional<Json> tryParseJson(std::string_view text);

// ---- Writing, as the platform's default encoder does.

// Whole numbers within ±2^53 are held as integers so they print without ".0" (3600, not
// 3600.0); other values print in the shortest form that reads back to the same double.
// Throws JsonError(notFinite) for NaN and infinities, which the encoder refuses too.
Json jsonNumber(double value);
Json jsonDate(Date date);            // seconds since 2001 as a number
Json jsonBytes(const Bytes& bytes);  // Base64 text

void put(Json& object, std::string_view key, double value);
void put(Json& object, std::string_view key, Date value);
void put(Json& object, std::string_view key, const Bytes& value);

// Absent optionals are left out of the object.
void putOptional(Json& object, std::string_view key, const std::optional<std::string>& value);
void putOptional(Json& object, std::string_view key, const std::optional<bool>& value);
void putOptional(Json& object, std::string_view key, const std::optional<int>& value);
void putOptional(Json& object, std::string_view key, const std::optional<std::int64_t>& value);
void putOptional(Json& object, std::string_view key, const std::optional<double>& value);
void putOptional(Json& object, std::string_view key, const std::optional<Date>& value);
void putOptional(Json& object, std::string_view key, const std::optional<Bytes>& value);
void putOptional(Json& object, std::string_view key, const std::optional<Json>& value);

// Compact text with keys in byte order, non-ASCII written as UTF-8 (not \u escapes), whole
// doubles without ".0". Ill-formed UTF-8 inside strings is written as U+FFFD, never thrown.
std::string dumpSorted(const Json& value);

// ---- Reading typed values.
//
// T is one of the types below. Conversions are exact:
//   std::string  a JSON string
//   bool         true/false only; numbers are not booleans
//   int, std::int64_t, std::uint64_t
//                an integer, or a whole double inside the type's range (1.0e3 reads as 1000);
//                booleans, fractions, 1e300 and values out of range are refused
//   double       any number but not a boolean; must be finite
//   Date         a number, seconds since 2001
//   Bytes        Base64 text (standard, padded)
template <class T>
concept JsonReadable = std::same_as<T, std::string> || std::same_as<T, bool> ||
    std::same_as<T, int> || std::same_as<T, std::int64_t> || std::same_as<T, std::uint64_t> ||
    std::same_as<T, double> || std::same_as<T, Date> || std::same_as<T, Bytes>;

// One value. valueAs is tolerant (nullopt when it does not convert); valueTo is strict and
// throws JsonError naming `what`.
template <JsonReadable T>
std::optional<T> valueAs(const Json& value);
template <JsonReadable T>
T valueTo(const Json& value, std::string_view what);

// Members of an object, three strictnesses:
//   requireField   strict: absent, null, wrong type or out of range throws JsonError naming the
//   key. optionalField  strict about type only: absent or null gives nullopt, a present value that
//                  does not convert throws (a decoder's "decode if present").
//   tolerantField  never throws: anything short of a good value gives nullopt, also when
//                  `object` is not an object.
template <JsonReadable T>
T requireField(const Json& object, std::string_view key);
template <JsonReadable T>
std::optional<T> optionalField(const Json& object, std::string_view key);
template <JsonReadable T>
std::optional<T> tolerantField(const Json& object, std::string_view key);

// The member's value, or nullptr when `object` is not an object or has no such key.
const Json* findMember(const Json& object, std::string_view key);
// The member's array, as strict as requireField: absent or null is missingKey, another type
// typeMismatch, both naming the key.
const Json& requireArray(const Json& object, std::string_view key);

}  // namespace dovra
