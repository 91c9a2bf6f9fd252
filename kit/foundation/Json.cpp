#include "foundation/Json.hpp"

#include "foundation/Base64.hpp"
#include "foundation/Utf8.hpp"

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace dovra {
namespace {

std::string describe(JsonError::Kind kind, const std::string& key, const std::string& detail) {
    std::string text = "JSON";
    if (!key.empty()) text += " key \"" + key + "\"";
    switch (kind) {
        case JsonError::Kind::syntax:
            text += ": not valid JSON";
            break;
        case JsonError::Kind::notAnObject:
            text += ": not an object";
            break;
        case JsonError::Kind::missingKey:
            text += ": missing";
            break;
        case JsonError::Kind::typeMismatch:
            text += ": wrong type";
            break;
        case JsonError::Kind::outOfRange:
            text += ": out of range";
            break;
        case JsonError::Kind::invalidData:
            text += ": invalid data";
            break;
        case JsonError::Kind::notFinite:
            text += ": not a finite number";
            break;
        case JsonError::Kind::tooDeep:
            text += ": nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
            break;
    }
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}

// Why a value did not convert; converters fill it and return nullopt.
struct Refusal {
    JsonError::Kind kind = JsonError::Kind::typeMismatch;
    std::string detail;
};

std::optional<double> finiteNumber(const Json& value, Refusal& why) {
    if (!value.is_number()) {
        why = {JsonError::Kind::typeMismatch,
               std::string("expected a number, found ") + value.type_name()};
        return std::nullopt;
    }
    double number = value.get<double>();
    if (!std::isfinite(number)) {
        why = {JsonError::Kind::outOfRange, "not finite"};
        return std::nullopt;
    }
    return number;
}

// Range checks happen on the JSON's own representation before any conversion, so no value
// (1e300, NaN, 2^63, -1 for an unsigned type) reaches an undefined cast.
template <class I>
std::optional<I> integer(const Json& value, Refusal& why) {
    using Limits = std::numeric_limits<I>;
    auto outOfRange = [&](std::string detail) -> std::optional<I> {
        why = {JsonError::Kind::outOfRange, std::move(detail)};
        return std::nullopt;
    };
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(Limits::max())) return outOfRange(std::to_string(n));
        return static_cast<I>(n);
    }
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if constexpr (Limits::is_signed) {
            if (n < static_cast<std::int64_t>(Limits::min()) ||
                n > static_cast<std::int64_t>(Limits::max())) {
                return outOfRange(std::to_string(n));
            }
        } else {
            if (n < 0) return outOfRange(std::to_string(n));
        }
        return static_cast<I>(n);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return outOfRange("not a whole number");
        // 2^digits is exact in a double; the type holds [-2^digits, 2^digits) or [0, 2^digits).
        const double bound = std::ldexp(1.0, Limits::digits);
        const double low = Limits::is_signed ? -bound : 0.0;
        if (d < low || d >= bound) return outOfRange(value.dump());
        return static_cast<I>(d);
    }
    why = {JsonError::Kind::typeMismatch,
           std::string("expected an integer, found ") + value.type_name()};
    return std::nullopt;
}

template <class T>
std::optional<T> convert(const Json& value, Refusal& why) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (value.is_string()) return value.get_ref<const std::string&>();
        why = {JsonError::Kind::typeMismatch,
               std::string("expected a string, found ") + value.type_name()};
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (value.is_boolean()) return value.get<bool>();
        why = {JsonError::Kind::typeMismatch,
               std::string("expected a boolean, found ") + value.type_name()};
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, double>) {
        return finiteNumber(value, why);
    } else if constexpr (std::is_same_v<T, Date>) {
        auto seconds = finiteNumber(value, why);
        if (!seconds) return std::nullopt;
        return Date{*seconds};
    } else if constexpr (std::is_same_v<T, Bytes>) {
        if (!value.is_string()) {
            why = {JsonError::Kind::typeMismatch,
                   std::string("expected Base64 text, found ") + value.type_name()};
            return std::nullopt;
        }
        auto bytes = base64Decode(value.get_ref<const std::string&>());
        if (!bytes) why = {JsonError::Kind::invalidData, "not Base64"};
        return bytes;
    } else {
        return integer<T>(value, why);
    }
}

// The one place the three strictnesses differ: what happens when the member is absent, null,
// or does not convert.
enum class Strictness { require, optional, tolerant };

template <class T>
std::optional<T> field(const Json& object, std::string_view key, Strictness strictness) {
    const bool tolerant = strictness == Strictness::tolerant;
    if (!object.is_object()) {
        if (tolerant) return std::nullopt;
        throw JsonError(JsonError::Kind::notAnObject, std::string(key), object.type_name());
    }
    const Json* member = findMember(object, key);
    if (member == nullptr || member->is_null()) {
        if (strictness == Strictness::require) {
            throw JsonError(JsonError::Kind::missingKey, std::string(key),
                            member ? "null" : "absent");
        }
        return std::nullopt;
    }
    Refusal why;
    std::optional<T> result = convert<T>(*member, why);
    if (!result && !tolerant) throw JsonError(why.kind, std::string(key), why.detail);
    return result;
}

// Builds the tree as nlohmann's own parser does, counting the arrays and objects open and
// stopping at the first one past kMaxJsonDepth. (The parser's callback could count as well, but
// its tree builder rescans the parent after every object, which is quadratic in a long array:
// 18 s for a 480 KB array of empty objects.)
class BoundedBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit BoundedBuilder(Json& root) : root_(root) {}

    bool null() override { return place(Json(nullptr)); }
    bool boolean(bool value) override { return place(Json(value)); }
    bool number_integer(number_integer_t value) override { return place(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return place(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return place(Json(value)); }
    bool string(string_t& value) override { return place(Json(std::move(value))); }
    bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(Json::value_t::object); }
    bool key(string_t& key) override {
        // A repeated key keeps its last value, as nlohmann's parser does.
        slot_ = &(*open_.back())[std::move(key)];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::value_t::array); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const Json::exception& error) override {
        detail_ = error.what();
        return false;
    }

    bool tooDeep() const { return tooDeep_; }
    const std::string& detail() const { return detail_; }

private:
    Json* put(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.get_ref<Json::array_t&>().push_back(std::move(value));
            return &parent.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }
    bool place(Json value) {
        put(std::move(value));
        return true;
    }
    bool open(Json::value_t type) {
        if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
            tooDeep_ = true;
            return false;
        }
        open_.push_back(put(Json(type)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> open_;  // the arrays and objects not yet closed, outermost first
    Json* slot_ = nullptr;     // where the value after an object's key goes
    bool tooDeep_ = false;
    std::string detail_;
};

// The fast reader: simdjson parses (and checks the UTF-8 of) the whole text at once, and the
// tree is built from its tape. It answers only documents it takes; for anything it refuses
// (syntax, ill-formed UTF-8, integers past 64 bits, a BOM, a NUL anywhere) the caller
// asks nlohmann's parser, whose answer (and error text) is the one the readers give.
class FastReader {
public:
    // The value, nullopt when simdjson refused the text; `tooDeep` set when it nests deeper
    // than kMaxJsonDepth.
    std::optional<Json> read(std::string_view text, bool& tooDeep) {
        // simdjson reads a few bytes past the end: the text goes into a padded buffer kept
        // between calls, which is cheaper than the allocation simdjson would make itself.
        padded_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
        padded_.assign(text);
        simdjson::dom::element root;
        if (parser_.parse(padded_.data(), padded_.size(), false).get(root) != simdjson::SUCCESS) {
            return std::nullopt;
        }
        Json value;
        tooDeep = !build(root, value, 0);
        if (tooDeep) return std::nullopt;
        return value;
    }

    // Large buffers are not kept once a large document is read.
    bool oversized() const { return padded_.capacity() > kKeptBytes; }

private:
    static constexpr std::size_t kKeptBytes = 4 << 20;

    // False when a container lies deeper than kMaxJsonDepth (`depth` containers enclose it).
    static bool build(simdjson::dom::element element, Json& into, int depth) {
        using Type = simdjson::dom::element_type;
        switch (element.type()) {
            case Type::ARRAY: {
                if (depth >= kMaxJsonDepth) return false;
                const simdjson::dom::array array = element.get_array().value_unsafe();
                into = Json::array();
                auto& items = into.get_ref<Json::array_t&>();
                items.reserve(array.size());
                for (simdjson::dom::element item : array) {
                    if (!build(item, items.emplace_back(), depth + 1)) return false;
                }
                return true;
            }
            case Type::OBJECT: {
                if (depth >= kMaxJsonDepth) return false;
                const simdjson::dom::object object = element.get_object().value_unsafe();
                into = Json::object();
                auto& members = into.get_ref<Json::object_t&>();
                for (simdjson::dom::key_value_pair member : object) {
                    // Written records come sorted, so the hint is mostly right; a repeated key
                    // keeps its last value, as nlohmann's parser does.
                    auto at = members.emplace_hint(members.end(), std::string(member.key), Json());
                    if (!build(member.value, at->second, depth + 1)) return false;
                }
                return true;
            }
            case Type::INT64: {
                // nlohmann holds non-negative integers as unsigned.
                const std::int64_t number = element.get_int64().value_unsafe();
                if (number >= 0) {
                    into = static_cast<std::uint64_t>(number);
                } else {
                    into = number;
                }
                return true;
            }
            case Type::UINT64:
                into = element.get_uint64().value_unsafe();
                return true;
            case Type::DOUBLE:
                into = element.get_double().value_unsafe();
                return true;
            case Type::STRING:
                into = std::string(element.get_string().value_unsafe());
                return true;
            case Type::BOOL:
                into = element.get_bool().value_unsafe();
                return true;
            case Type::NULL_VALUE:
                into = nullptr;
                return true;
        }
        return true;
    }

    simdjson::dom::parser parser_;
    std::string padded_;
};

std::optional<Json> readFast(std::string_view text, bool& tooDeep) {
    thread_local std::unique_ptr<FastReader> reader;
    if (!reader) reader = std::make_unique<FastReader>();
    std::optional<Json> value = reader->read(text, tooDeep);
    if (reader->oversized()) reader.reset();
    return value;
}

// nlohmann's parser over the same bounded tree builder: the reference for every document the
// fast reader refuses. That parser takes a NUL byte for the end of the input and would answer
// the value before it whatever follows, so a raw NUL, which JSON allows nowhere, is refused
// first.
std::optional<Json> parseBoundedSlow(std::string_view text, std::optional<JsonError>* failure) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        if (failure != nullptr) {
            failure->emplace(JsonError::Kind::syntax, "",
                             "a NUL byte at offset " + std::to_string(nul));
        }
        return std::nullopt;
    }
    Json root;
    BoundedBuilder builder(root);
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return root;
    if (failure != nullptr) {
        failure->emplace(builder.tooDeep() ? JsonError::Kind::tooDeep : JsonError::Kind::syntax, "",
                         builder.detail());
    }
    return std::nullopt;
}

// The one bounded parse behind the public readers: the value, or nullopt with the reason in
// `failure` when one is asked for.
std::optional<Json> parseBounded(std::string_view text, std::optional<JsonError>* failure) {
    bool tooDeep = false;
    if (std::optional<Json> value = readFast(text, tooDeep)) return value;
    if (tooDeep) {
        if (failure != nullptr) failure->emplace(JsonError::Kind::tooDeep, "", "");
        return std::nullopt;
    }
    return parseBoundedSlow(text, failure);
}

// Valid UTF-8 is read as it is (the fast reader checks it on the way); only text it refuses is
// checked, and repaired, before the reference parser reads it.
std::optional<Json> parseRepaired(std::string_view text, std::optional<JsonError>* failure) {
    bool tooDeep = false;
    if (std::optional<Json> value = readFast(text, tooDeep)) return value;
    if (tooDeep) {
        if (failure != nullptr) failure->emplace(JsonError::Kind::tooDeep, "", "");
        return std::nullopt;
    }
    std::string storage;
    const std::string_view valid = validUtf8View(text, storage);
    if (valid.data() == text.data()) return parseBoundedSlow(text, failure);
    return parseBounded(valid, failure);
}

// ---- The writer: the text nlohmann's dump(-1, ' ', false, replace) gives for the same value
// with whole doubles as integers, written straight from the tree.

void writeEscaped(std::string_view text, std::string& out) {
    const std::size_t start = out.size();
    out += '"';
    bool ascii = true;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Eight bytes at a time past those that need nothing: no control character, quote or
        // backslash among them (non-ASCII bytes are only noted; the whole text is checked once).
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
            constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
            auto zeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
            const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
            if ((control | zeroByte(word ^ (kOnes * '"')) | zeroByte(word ^ (kOnes * '\\'))) != 0)
                break;
            if ((word & kHigh) != 0) ascii = false;
            i += 8;
        }
        if (i >= text.size()) break;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            ascii = false;
            continue;
        }
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
                out.append(escape, sizeof escape);
                break;
            }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
    if (!ascii && !isValidUtf8(text)) {
        // nlohmann's own replacement of ill-formed sequences, as before.
        out.resize(start);
        out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

template <class Number>
void writeInteger(Number number, std::string& out) {
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, written.ptr);
}

void writeDouble(double number, std::string& out) {
    if (!std::isfinite(number)) {
        out += "null";
    } else if (std::trunc(number) == number && std::fabs(number) <= 9007199254740992.0) {
        writeInteger(static_cast<std::int64_t>(number), out);
    } else {
        std::array<char, 64> buffer{};
        char* end =
            nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
        out.append(buffer.data(), end);
    }
}

// About the length of the written text, so the text is allocated once rather than grown (and
// copied) a dozen times for a large record.
std::size_t writtenSizeHint(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get_ref<const std::string&>().size() + 2;
        case Json::value_t::array: {
            std::size_t size = 2;
            for (const Json& item : value.get_ref<const Json::array_t&>())
                size += writtenSizeHint(item) + 1;
            return size;
        }
        case Json::value_t::object: {
            std::size_t size = 2;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>())
                size += key.size() + 4 + writtenSizeHint(member);
            return size;
        }
        default:
            return 8;
    }
}

void writeValue(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            writeInteger(value.get<Json::number_integer_t>(), out);
            break;
        case Json::value_t::number_unsigned:
            writeInteger(value.get<Json::number_unsigned_t>(), out);
            break;
        case Json::value_t::number_float:
            writeDouble(value.get<double>(), out);
            break;
        case Json::value_t::string:
            writeEscaped(value.get_ref<const std::string&>(), out);
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : value.get_ref<const Json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                writeValue(item, out);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                writeEscaped(key, out);
                out += ':';
                writeValue(member, out);
            }
            out += '}';
            break;
        }
        default:
            out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
            break;
    }
}

}  // namespace

JsonError::JsonError(Kind kind, std::string key, const std::string& detail)
    : std::runtime_error(describe(kind, key, detail)), kind_(kind), key_(std::move(key)) {}

Json parseJson(std::string_view text) {
    std::optional<JsonError> failure;
    std::optional<Json> value = parseRepaired(text, &failure);
    if (!value) throw *failure;
    return std::move(*value);
}

std::optional<Json> parseObjectLenient(std::string_view text) {
    std::optional<Json> value = parseRepaired(text, nullptr);
    if (value && !value->is_object()) return std::nullopt;
    return value;
}

std::optional<Json> tryParseJson(std::string_view text) { return parseBounded(text, nullptr); }

Json jsonNumber(double value) {
    if (!std::isfinite(value))
        throw JsonError(JsonError::Kind::notFinite, "", std::to_string(value));
    if (std::trunc(value) == value && std::fabs(value) <= 9007199254740992.0) {
        return Json(static_cast<std::int64_t>(value));
    }
    return Json(value);
}

Json jsonDate(Date date) { return jsonNumber(date.secondsSince2001); }
Json jsonBytes(const Bytes& bytes) { return Json(base64Encode(bytes)); }

void put(Json& object, std::string_view key, double value) {
    object[std::string(key)] = jsonNumber(value);
}
void put(Json& object, std::string_view key, Date value) {
    object[std::string(key)] = jsonDate(value);
}
void put(Json& object, std::string_view key, const Bytes& value) {
    object[std::string(key)] = jsonBytes(value);
}

void putOptional(Json& object, std::string_view key, const std::optional<std::string>& value) {
    if (value) object[std::string(key)] = *value;
}
void putOptional(Json& object, std::string_view key, const std::optional<bool>& value) {
    if (value) object[std::string(key)] = *value;
}
void putOptional(Json& object, std::string_view key, const std::optional<int>& value) {
    if (value) object[std::string(key)] = *value;
}
void putOptional(Json& object, std::string_view key, const std::optional<std::int64_t>& value) {
    if (value) object[std::string(key)] = *value;
}
void putOptional(Json& object, std::string_view key, const std::optional<double>& value) {
    if (value) put(object, key, *value);
}
void putOptional(Json& object, std::string_view key, const std::optional<Date>& value) {
    if (value) put(object, key, *value);
}
void putOptional(Json& object, std::string_view key, const std::optional<Bytes>& value) {
    if (value) put(object, key, *value);
}
void putOptional(Json& object, std::string_view key, const std::optional<Json>& value) {
    if (value) object[std::string(key)] = *value;
}

std::string dumpSorted(const Json& value) {
    std::string text;
    text.reserve(writtenSizeHint(value));
    writeValue(value, text);
    return text;
}

const Json* findMember(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json& requireArray(const Json& object, std::string_view key) {
    const Json* value = findMember(object, key);
    if (value == nullptr || value->is_null())
        throw JsonError(JsonError::Kind::missingKey, std::string(key), "missing");
    if (!value->is_array())
        throw JsonError(JsonError::Kind::typeMismatch, std::string(key), "not a list");
    return *value;
}

template <JsonReadable T>
std::optional<T> valueAs(const Json& value) {
    Refusal why;
    return convert<T>(value, why);
}

template <JsonReadable T>
T valueTo(const Json& value, std::string_view what) {
    Refusal why;
    std::optional<T> result = convert<T>(value, why);
    if (!result) throw JsonError(why.kind, std::string(what), why.detail);
    return std::move(*result);
}

template <JsonReadable T>
T requireField(const Json& object, std::string_view key) {
    return std::move(*field<T>(object, key, Strictness::require));
}

template <JsonReadable T>
std::optional<T> optionalField(const Json& object, std::string_view key) {
    return field<T>(object, key, Strictness::optional);
}

template <JsonReadable T>
std::optional<T> tolerantField(const Json& object, std::string_view key) {
    return field<T>(object, key, Strictness::tolerant);
}

#define DOVRA_JSON_READERS(T)                                                  \
    template std::optional<T> valueAs<T>(const Json&);                         \
    template T valueTo<T>(const Json&, std::string_view);                      \
    template T requireField<T>(const Json&, std::string_view);                 \
    template std::optional<T> optionalField<T>(const Json&, std::string_view); \
    template std::optional<T> tolerantField<T>(const Json&, std::string_view);

DOVRA_JSON_READERS(std::string)
DOVRA_JSON_READERS(bool)
DOVRA_JSON_READERS(int)
DOVRA_JSON_READERS(std::int64_t)
DOVRA_JSON_READERS(std::uint64_t)
DOVRA_JSON_READERS(double)
DOVRA_JSON_READERS(Date)
DOVRA_JSON_READERS(Bytes)

#undef DOVRA_JSON_READERS

}  // namespace dovra
