/*
 * Checks the JSON layer from both ends: what it writes, byte for byte, and what its readers
 * accept, repair or refuse. Three parsers appear: `parseJson` repairs UTF-8 and throws a
 * `JsonError`, `parseObjectLenient` repairs too but answers nullopt for failures and non-objects,
 * and `tryParseJson` takes valid documents of any type without repair. Field readers then work on
 * the parsed tree and differ in whether a wrong value throws. The last tests feed random trees and
 * damaged texts to these functions and to nlohmann's own parser and writer, using the latter as
 * the reference.
 */
#include "foundation/Json.hpp"
#include "foundation/Utf8.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace dovra {
namespace {

using Kind = JsonError::Kind;

// Runs `action`, expecting a JsonError of `kind` that names `key`.
template <class Action>
void expectJsonError(Action action, Kind kind, const std::string& key) {
    // Another exception type is not caught here; it escapes and fails the test. Finishing without
    // a throw records a failure but does not stop the calling test.
    try {
        action();
        ADD_FAILURE() << "no JsonError for key " << key;
    } catch (const JsonError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        EXPECT_EQ(error.key(), key);
        // An empty key marks an error about the document or a number on its own rather than a
        // field, so the message has no quoted name to look for.
        if (!key.empty()) {
            EXPECT_NE(std::string(error.what()).find('"' + key + '"'), std::string::npos);
        }
    }
}

TEST(JsonWriteTest, NumbersPrintAsThePlatformEncoderDoes) {
    struct Case {
        double value;
        std::string text;
    };
    // Whole doubles up to 2^53 print as integers, so 9007199254740992.0 comes out in full, while
    // 1e16 lies above that and takes the exponent form. Other values get the digits needed to read
    // back the same double: 0.1 stays short, 0.30000000000000004 takes all seventeen.
    const Case cases[] = {
        {3600.0, "3600"},
        {-2.0, "-2"},
        {0.0, "0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {0.30000000000000004, "0.30000000000000004"},
        {123456789.125, "123456789.125"},
        {731336829.25, "731336829.25"},
        {9007199254740992.0, "9007199254740992"},
        {1e16, "1e+16"},
        {1e-7, "1e-07"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dumpSorted(jsonNumber(c.value)), c.text);
        // Plain doubles put in by hand are written the same way.
        EXPECT_EQ(dumpSorted(Json::array({Json{{"v", c.value}}})), "[{\"v\":" + c.text + "}]");
        EXPECT_EQ(parseJson(c.text).get<double>(), c.value);
    }
    expectJsonError([] { jsonNumber(std::nan("")); }, Kind::notFinite, "");
    expectJsonError([] { jsonNumber(std::numeric_limits<double>::infinity()); }, Kind::notFinite,
                    "");
}

TEST(JsonWriteTest, DatesBytesAndAbsentOptionals) {
    Json object = Json::object();
    // Dates go in as plain numbers and bytes as Base64 text, while an empty optional adds no key
    // at all, not a null. `title`, `count` and `at` are therefore absent from the expected text.
    put(object, "createdAt", Date{731336829.25});
    put(object, "day", Date{86400});
    put(object, "audio", bytesOf("foobar"));
    putOptional(object, "title", std::optional<std::string>{});
    putOptional(object, "count", std::optional<int>{});
    putOptional(object, "at", std::optional<Date>{});
    putOptional(object, "note", std::optional<std::string>{"hi"});
    putOptional(object, "rate", std::optional<double>{16000.0});
    EXPECT_EQ(
        dumpSorted(object),
        R"({"audio":"Zm9vYmFy","createdAt":731336829.25,"day":86400,"note":"hi","rate":16000})");

    Json back = parseJson(dumpSorted(object));
    EXPECT_EQ(requireField<Date>(back, "createdAt"), Date{731336829.25});
    // `day` was written without a fraction, so it comes back as an integer, and reading a `Date`
    // must accept that kind as well.
    EXPECT_EQ(requireField<Date>(back, "day"), Date{86400});
    EXPECT_EQ(requireField<Bytes>(back, "audio"), bytesOf("foobar"));
    EXPECT_EQ(optionalField<std::string>(back, "title"), std::nullopt);
}

TEST(JsonWriteTest, SortedCompactBodyByteForByte) {
    // The expected order is by byte value at each level: `Z` (5A) before `a` (61), and `ä` last
    // because its UTF-8 starts with C3. Slashes and non-ASCII text stay as they are; quotes and
    // the newline are escaped.
    Json body = {
        {"text", "Grüße \"quoted\"\n/ 漢字 👍🏽"},
        {"b", Json::array({true, nullptr, 1.0, -0.5})},
        {"a", {{"z", 1}, {"Y", "x"}}},
        {"Z", false},
        {"ä", 2},
    };
    EXPECT_EQ(dumpSorted(body),
              "{\"Z\":false,\"a\":{\"Y\":\"x\",\"z\":1},\"b\":[true,null,1,-0.5],"
              "\"text\":\"Grüße \\\"quoted\\\"\\n/ 漢字 👍🏽\",\"ä\":2}");
}

TEST(JsonWriteTest, InvalidUtf8IsWrittenAsReplacementCharacter) {
    // The literal is split because a hex escape takes in every hex digit that follows, so `b`
    // would become part of the escape.
    Json body = {{"k", std::string("a\xff"
                                   "b")}};
    EXPECT_EQ(dumpSorted(body),
              "{\"k\":\"a\xEF\xBF\xBD"
              "b\"}");
}

TEST(JsonParseTest, InvalidUtf8InBodiesIsRepaired) {
    // The lone C3 announces a two-byte character but is followed by the closing quote. Repair must
    // replace just C3 and leave the quote, or the string would not end. Both bad bytes become
    // U+FFFD, written EF BF BD.
    const std::string text =
        "{\"k\":\"a\xff"
        "b\xC3\"}";
    EXPECT_EQ(requireField<std::string>(parseJson(text), "k"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    auto lenient = parseObjectLenient(text);
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(tolerantField<std::string>(*lenient, "k"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(JsonParseTest, LenientReaderTakesOnlyObjects) {
    // Valid JSON such as `42`, `null` or `[]` is refused along with broken text, since only an
    // object counts. Repair turns the final entry into replacement characters, which still form no
    // document.
    const char* refused[] = {"",   "garbage", "{",    "{\"a\":1} x", "[]",       "[{\"a\":1}]",
                             "42", "\"{}\"",  "null", "true",        "{\"a\":}", "\xff\xfe"};
    for (const char* text : refused) EXPECT_EQ(parseObjectLenient(text), std::nullopt) << text;
    EXPECT_EQ(parseObjectLenient("{}"), Json::object());
    EXPECT_EQ(parseObjectLenient(" {\"a\": [1, 2]} \n"), (Json{{"a", {1, 2}}}));
}

TEST(JsonParseTest, StrictParseThrowsOurError) {
    expectJsonError([] { parseJson("{\"a\":"); }, Kind::syntax, "");
    expectJsonError([] { parseJson(""); }, Kind::syntax, "");
    EXPECT_EQ(parseJson("[1]"), Json::array({1}));
}

// `levels` arrays or objects inside one another, wrapped in an object: {"x":[[[...]]]}.
std::string nested(int levels, bool objects) {
    // With `levels` 3 this gives {"x":[[]]} or {"x":{"k":{"k":1}}}: the loops start at 1 because
    // the outer object is one of the levels. The innermost object needs a value, hence the `1`,
    // whereas an array may be empty. Arrays need at least 2 levels, or `x` is left with no value.
    std::string open = objects ? "{\"k\":" : "[";
    std::string close = objects ? "}" : "]";
    std::string text = "{\"x\":";
    text.reserve(text.size() + static_cast<std::size_t>(levels) * (open.size() + close.size()) + 2);
    for (int i = 1; i < levels; ++i) text += open;
    text += objects ? "1" : "";
    for (int i = 1; i < levels; ++i) text += close;
    return text + "}";
}

TEST(JsonParseTest, NestingPastTheLimitIsRefusedByEveryReader) {
    struct Case {
        int levels;  // the outer object included
        bool objects;
        bool accepted;
    };
    const Case cases[] = {
        {kMaxJsonDepth, false, true},
        {kMaxJsonDepth, true, true},
        {kMaxJsonDepth + 1, false, false},
        {kMaxJsonDepth + 1, true, false},
        // What a fuzzing pass sent: 300,000 arrays in 600 KB, which overflowed the stack of
        // the recursive tree functions.
        {300'000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + (c.objects ? " objects" : " arrays"));
        const std::string text = nested(c.levels, c.objects);
        if (c.accepted) {
            Json value = parseJson(text);
            EXPECT_EQ(parseObjectLenient(text), value);
            EXPECT_EQ(tryParseJson(text), value);
            // The recursive writers get through a value at the limit.
            EXPECT_EQ(dumpSorted(value), text);
        } else {
            // Depth has its own error kind, apart from `syntax`; the readers that return an
            // optional cannot tell the caller which of the two it was.
            expectJsonError([&] { parseJson(text); }, Kind::tooDeep, "");
            EXPECT_EQ(parseObjectLenient(text), std::nullopt);
            EXPECT_EQ(tryParseJson(text), std::nullopt);
        }
    }
}

TEST(JsonParseTest, ExactReaderTakesAnyDocumentButNoRepair) {
    EXPECT_EQ(tryParseJson(" [1, \"a\", {\"b\": null}] "), Json::parse(R"([1,"a",{"b":null}])"));
    EXPECT_EQ(tryParseJson("42"), Json(42));
    EXPECT_EQ(tryParseJson(R"({"a":1,"a":2})"), Json::parse(R"({"a":2})"));
    // The entry with FF inside a string is one that `parseObjectLenient` and `parseJson` would
    // repair, and `1e400` is refused because it overflows a double.
    const char* refused[] = {"", "{", "[1,]", "{\"a\":1} x", "{\"k\":\"a\xff\"}", "1e400"};
    for (const char* text : refused) EXPECT_EQ(tryParseJson(text), std::nullopt) << text;
}

// Every reader over the text around one document: nothing but whitespace may follow it, and a
// NUL byte (which nlohmann's parser, the fallback, takes for the end of the input) ends
// nothing.
TEST(JsonParseTest, NothingButWhitespaceAroundTheDocument) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool strictTakes;   // tryParseJson, and parseJson without a repair
        bool lenientTakes;  // parseObjectLenient and parseJson, ill-formed UTF-8 repaired
    };
    // The `s` suffix makes a std::string that keeps the bytes after an embedded NUL; a plain
    // literal would be cut there. An escaped NUL within a string is fine, a raw one is refused
    // even there. Vertical tab and no-break space are not JSON whitespace, and a bad byte outside
    // a string is still refused after repair, since its replacement is no token.
    const Case cases[] = {
        {"{\"a\":1}", true, true},
        {" \t\r\n{\"a\":1} \t\r\n", true, true},
        {"{\"a\":1} x", false, false},
        {"{\"a\":1}\0\x01\xAD"s, false, false},
        {"{\"a\":1}\0xyz]]"s, false, false},
        {"{\"a\":1}\0"s, false, false},
        {"{\"a\":1} \0 "s, false, false},
        {"\0{\"a\":1}"s, false, false},
        {"{\"a\":\"b\0\"}"s, false, false},
        {"{\"a\":\"b\\u0000\"}", true, true},
        {"{\"a\":1}\x0b", false, false},
        {"{\"a\":1}\xc2\xa0", false, false},
        {"{\"a\":1} \xAD", false, false},
        {"{\"a\":\"\xAD\"}", false, true},
        {"{\"a\":\"\xed\xa0\x80\"}", false, true},
        {"{\"\xc3\x28\":1}", false, true},
        {"{\"a\":1}{}", false, false},
        {"{\"a\":1},", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(tryParseJson(c.text).has_value(), c.strictTakes);
        EXPECT_EQ(parseObjectLenient(c.text).has_value(), c.lenientTakes);
        // `parseJson` can be held to the lenient flag because each accepted row is an object. For
        // an accepted array the two readers would part.
        if (c.lenientTakes) {
            EXPECT_EQ(parseJson(c.text), *parseObjectLenient(c.text));
        } else {
            expectJsonError([&] { parseJson(c.text); }, Kind::syntax, "");
        }
    }
}

// What each typed reader makes of one JSON value; nullopt means refused.
struct NumberCase {
    std::string literal;
    std::optional<bool> asBool;
    std::optional<int> asInt;
    std::optional<std::int64_t> asInt64;
    std::optional<std::uint64_t> asUInt64;
    std::optional<double> asDouble;
};

TEST(JsonReadTest, BooleansAndNumbersStayApartAndRangesAreChecked) {
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    constexpr double two63 = 9223372036854775808.0;
    // A number reads as an integer when it is whole and in range, however it is spelled: `1e3`
    // gives 1000, while `1.5` fits only double. The edge rows matter because int64's maximum,
    // 2^63-1, rounds to 2^63 as a double; a range check made against that rounded value would let
    // 9.223372036854775808e18 through, one too large. 2^64 plays the same part for uint64, while
    // -2^63 is exact and accepted.
    const NumberCase cases[] = {
        {"true", true, {}, {}, {}, {}},
        {"false", false, {}, {}, {}, {}},
        {"1", {}, 1, 1, 1u, 1.0},
        {"0", {}, 0, 0, 0u, 0.0},
        {"3600.0", {}, 3600, 3600, 3600u, 3600.0},
        {"1e3", {}, 1000, 1000, 1000u, 1000.0},
        {"1.5", {}, {}, {}, {}, 1.5},
        {"-1", {}, -1, -1, {}, -1.0},
        {"-1.0", {}, -1, -1, {}, -1.0},
        {"1e300", {}, {}, {}, {}, 1e300},
        {"-1e300", {}, {}, {}, {}, -1e300},
        {"2147483647", {}, 2147483647, 2147483647, 2147483647u, 2147483647.0},
        {"2147483648", {}, {}, 2147483648, 2147483648u, 2147483648.0},
        {"-2147483649", {}, {}, -2147483649, {}, -2147483649.0},
        {"9223372036854775807", {}, {}, int64Max, 9223372036854775807u, two63},
        {"9223372036854775808", {}, {}, {}, 9223372036854775808u, two63},
        {"9.223372036854775808e18", {}, {}, {}, 9223372036854775808u, two63},
        {"-9223372036854775808", {}, {}, int64Min, {}, -two63},
        {"-9.223372036854775808e18", {}, {}, int64Min, {}, -two63},
        {"18446744073709551615",
         {},
         {},
         {},
         std::numeric_limits<std::uint64_t>::max(),
         18446744073709551615.0},
        {"1.8446744073709551616e19", {}, {}, {}, {}, 18446744073709551616.0},
        {"\"1\"", {}, {}, {}, {}, {}},
        {"[1]", {}, {}, {}, {}, {}},
        {"{}", {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        Json object = parseJson("{\"v\":" + c.literal + "}");
        const Json& value = object.at("v");
        EXPECT_EQ(tolerantField<bool>(object, "v"), c.asBool);
        EXPECT_EQ(tolerantField<int>(object, "v"), c.asInt);
        EXPECT_EQ(tolerantField<std::int64_t>(object, "v"), c.asInt64);
        EXPECT_EQ(tolerantField<std::uint64_t>(object, "v"), c.asUInt64);
        EXPECT_EQ(tolerantField<double>(object, "v"), c.asDouble);
        EXPECT_EQ(valueAs<std::int64_t>(value), c.asInt64);
        // The strict readers must throw where the tolerant one gave nullopt. `optionalField`
        // belongs here too: the key is present, and being optional excuses just absence and null.
        if (!c.asInt64) {
            EXPECT_THROW(requireField<std::int64_t>(object, "v"), JsonError);
            EXPECT_THROW(optionalField<std::int64_t>(object, "v"), JsonError);
            EXPECT_THROW(valueTo<std::int64_t>(value, "v"), JsonError);
        }
        if (!c.asBool) {
            EXPECT_THROW(requireField<bool>(object, "v"), JsonError);
        }
    }
}

TEST(JsonReadTest, ErrorsNameTheKeyAndTheirKind) {
    Json object = parseJson(
        R"({"n": null, "num": 5, "s": "x", "big": 1e300, "frac": 2.5, "t": true, "b64": "Zm9v!"})");
    expectJsonError([&] { requireField<std::string>(object, "missing"); }, Kind::missingKey,
                    "missing");
    // A null value is reported as missing, not as a wrong type.
    expectJsonError([&] { requireField<std::string>(object, "n"); }, Kind::missingKey, "n");
    expectJsonError([&] { requireField<std::string>(object, "num"); }, Kind::typeMismatch, "num");
    expectJsonError([&] { requireField<std::int64_t>(object, "t"); }, Kind::typeMismatch, "t");
    expectJsonError([&] { requireField<double>(object, "t"); }, Kind::typeMismatch, "t");
    expectJsonError([&] { requireField<bool>(object, "num"); }, Kind::typeMismatch, "num");
    // The right type with no fit is `outOfRange`, and that includes a fraction: 2.5 is a number,
    // yet no int holds it.
    expectJsonError([&] { requireField<std::int64_t>(object, "big"); }, Kind::outOfRange, "big");
    expectJsonError([&] { requireField<int>(object, "frac"); }, Kind::outOfRange, "frac");
    // The value is a string, as encoded bytes should be, but `!` is outside the Base64 alphabet,
    // so the content is at fault and not the type.
    expectJsonError([&] { requireField<Bytes>(object, "b64"); }, Kind::invalidData, "b64");
    expectJsonError([&] { optionalField<std::string>(object, "num"); }, Kind::typeMismatch, "num");
    expectJsonError([&] { requireField<int>(Json::array({1}), "x"); }, Kind::notAnObject, "x");
    // `valueTo` is given a value and no object to look in, so the caller's label takes the place
    // of the key in the error.
    expectJsonError([&] { valueTo<std::string>(object.at("num"), "items[0]"); }, Kind::typeMismatch,
                    "items[0]");
}

TEST(JsonReadTest, ThreeStrictnessesOnAbsentNullAndWrongValues) {
    Json object = parseJson(R"({"n": null, "num": 5, "s": "x"})");
    // optionalField: absent and null are fine, a wrong type is not.
    EXPECT_EQ(optionalField<std::string>(object, "missing"), std::nullopt);
    EXPECT_EQ(optionalField<std::string>(object, "n"), std::nullopt);
    EXPECT_EQ(optionalField<std::string>(object, "s"), "x");
    // tolerantField: nothing throws, not even a non-object.
    EXPECT_EQ(tolerantField<std::string>(object, "num"), std::nullopt);
    EXPECT_EQ(tolerantField<std::string>(object, "n"), std::nullopt);
    EXPECT_EQ(tolerantField<std::string>(Json::array({1}), "s"), std::nullopt);
    EXPECT_EQ(tolerantField<std::string>(Json(nullptr), "s"), std::nullopt);
    EXPECT_EQ(requireField<std::int64_t>(object, "num"), 5);
    // `findMember` gives null both for an absent key and for a value that is no object, so one
    // check before dereferencing covers the two.
    EXPECT_EQ(findMember(object, "s")->get<std::string>(), "x");
    EXPECT_EQ(findMember(object, "nope"), nullptr);
    EXPECT_EQ(findMember(Json(3), "s"), nullptr);
}

TEST(JsonReadTest, NonFiniteNumbersAreRefused) {
    // The parser refuses a literal that overflows a double, as the platform's decoder does.
    EXPECT_EQ(parseObjectLenient(R"({"v": 1e400})"), std::nullopt);
    expectJsonError([] { parseJson(R"({"v": 1e400})"); }, Kind::syntax, "");
    // Built by hand, an infinity still never reads as a number.
    Json object = {{"v", std::numeric_limits<double>::infinity()}, {"nan", std::nan("")}};
    for (const char* key : {"v", "nan"}) {
        EXPECT_EQ(tolerantField<double>(object, key), std::nullopt);
        EXPECT_EQ(tolerantField<Date>(object, key), std::nullopt);
        EXPECT_EQ(tolerantField<std::int64_t>(object, key), std::nullopt);
        expectJsonError([&] { requireField<double>(object, key); }, Kind::outOfRange, key);
    }
}

// ---- The fast reader and writer against nlohmann's own, on the same documents.

// The same tree down to each number's kind (nlohmann's == takes 1 and 1.0 as equal).
bool sameTree(const Json& a, const Json& b) {
    // "-0" is the one integer whose kind may differ (signed or not); no reader tells them apart.
    if (a.is_number_integer() && b.is_number_integer() && a == 0 && b == 0) return true;
    // Separates signed, unsigned and floating numbers, so a reader that turned 1 into 1.0 is
    // caught here before values are compared.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameTree(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Members are paired by position. The size check above keeps `other` from running past the
        // end of `b`.
        for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other) {
            if (it.key() != other.key() || !sameTree(it.value(), other.value())) return false;
        }
        return true;
    }
    if (a.is_number_float()) {
        const double x = a.get<double>(), y = b.get<double>();
        // NaN never equals itself and 0.0 equals -0.0, so both need a test beyond `==`.
        return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    }
    return a == b;
}

// What the writer gave before it wrote straight from the tree: nlohmann's dump of the value
// with whole doubles made integers.
void wholeToIntegers(Json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 3600.0 becomes 3600 and -0.0 becomes 0, losing its sign, while 1e16 stays a double. The
        // 2^53 bound also keeps the cast within int64; converting a double outside that range
        // would be undefined behaviour.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0)
            value = static_cast<std::int64_t>(d);
    } else if (value.is_structured()) {
        for (Json& child : value) wholeToIntegers(child);
    }
}
std::string referenceDump(Json value) {
    wholeToIntegers(value);
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Random values with the strings, keys and numbers that tell writers and readers apart.
class RandomValues {
public:
    // A fixed seed repeats the same values on each run with one standard library. The engine's
    // sequence is standardised but the distributions' results are not, so another library may draw
    // other trees.
    explicit RandomValues(unsigned seed) : random_(seed) {}

    Json value(int depth) {
        // Containers are cases 6 and up, so past depth 3 the smaller range leaves scalars only and
        // the recursion ends: containers sit at depths 0 to 3, their deepest children at 4. Text
        // holds two cases and comes up twice as often as a number or a null.
        switch (pick(depth > 3 ? 6 : 8)) {
            case 0:
                return nullptr;
            case 1:
                return pick(2) == 0;
            case 2:
                return number();
            case 3:
            case 4:
                return text();
            case 5:
                return static_cast<std::int64_t>(random_()) - (1LL << 31);
            case 6: {
                Json array = Json::array();
                for (int i = pick(5); i > 0; --i) array.push_back(value(depth + 1));
                return array;
            }
            default: {
                Json object = Json::object();
                // `text()` can give the same key twice, in which case the later value replaces the
                // earlier, so the object may end up smaller than the count drawn. Keys can be
                // ill-formed UTF-8 as well.
                for (int i = pick(5); i > 0; --i) object[text()] = value(depth + 1);
                return object;
            }
        }
    }

    Json number() {
        static const double kFixed[] = {0.0,
                                        -0.0,
                                        1.0,
                                        -1.0,
                                        0.5,
                                        3600.0,
                                        1e15,
                                        1e16,
                                        1e17,
                                        9007199254740992.0,
                                        9007199254740994.0,
                                        1e-4,
                                        1e-5,
                                        1e21,
                                        1e-300,
                                        5e-324,
                                        1.7976931348623157e308,
                                        123456789.125,
                                        787654321.25,
                                        0.1,
                                        1.0 / 3.0};
        switch (pick(4)) {
            case 0:
                return kFixed[pick(std::size(kFixed))];
            case 1:
                return std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
            case 2: {
                const double mantissa = std::uniform_real_distribution<double>(-10, 10)(random_);
                return std::ldexp(mantissa, pick(400) - 200);
            }
            default: {
                const std::uint64_t bits = (std::uint64_t{random_()} << 32) | random_();
                // The same 64 bits go in as unsigned or signed, so about half of the signed ones
                // are negative and about half of the unsigned ones exceed int64.
                return pick(2) == 0 ? Json(bits) : Json(static_cast<std::int64_t>(bits));
            }
        }
    }

    std::string text() {
        // Pieces may join: the cut-off E2 82 can be followed by plain text or another bad
        // sequence. Others are ill-formed alone, such as ED A0 80, a surrogate, C0 AF, an overlong
        // slash, and F4 90 80 80, beyond U+10FFFF. The code below treats position 15 as the NUL
        // piece, so a piece inserted before it must move that index too.
        static const char* const kPieces[] = {"a",        "Grüße",        "漢字",
                                              "👍🏽", "\"",           "\\",
                                              "/",        "\x7f",         "\n",
                                              "\t",       "\r",           "\b",
                                              "\f",       "\x01",         "\x1f",
                                              "",         "\xC3\x28",     "\xff",
                                              "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                              "\xC0\xAF", "\u2028",       "key",
                                              " "};
        std::string text;
        for (int i = pick(6); i > 0; --i) {
            const int at = pick(std::size(kPieces));
            // The NUL piece is one byte long, which a C string cannot say.
            text += at == 15 ? std::string(1, '\0') : std::string(kPieces[at]);
        }
        return text;
    }

private:
    int pick(std::size_t count) {
        // Gives 0 to `count` - 1. `count` must be at least 1, since 0 - 1 wraps round to the
        // largest size_t.
        return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, count - 1)(random_));
    }
    std::mt19937 random_;
};

TEST(JsonWriteTest, WriterGivesNlohmannsTextByteForByte) {
    RandomValues values(20260917);
    for (int round = 0; round < 3000; ++round) {
        const Json value = values.value(0);
        ASSERT_EQ(dumpSorted(value), referenceDump(value)) << "round " << round;
    }
    // Non-finite values put in by hand, as nlohmann writes them.
    const Json odd = {{"inf", std::numeric_limits<double>::infinity()}, {"nan", std::nan("")}};
    EXPECT_EQ(dumpSorted(odd), referenceDump(odd));
}

TEST(JsonParseTest, ReadersGiveNlohmannsTreeOrRefuseAsItDoes) {
    // Hand-picked edges: integers one past the 64-bit ranges, which turn into doubles, lone
    // surrogate escapes, duplicate keys, a byte order mark and a comment. The length given with
    // `{}` keeps its NUL in the string.
    std::vector<std::string> documents = {"-0.0",
                                          "0",
                                          "-1",
                                          "1.0",
                                          "1e3",
                                          "1E+3",
                                          "18446744073709551615",
                                          "18446744073709551616",
                                          "-9223372036854775808",
                                          "-9223372036854775809",
                                          "9223372036854775808",
                                          "1e400",
                                          "1e-400",
                                          "\"\\ud800\"",
                                          "\"\\udc00\"",
                                          "\"\\ud83d\\udc4d\"",
                                          "\"a\x01\"",
                                          "[1] x",
                                          std::string("{}\0", 3),
                                          "\xEF\xBB\xBF{}",
                                          "  {}  ",
                                          "",
                                          " ",
                                          "[1,]",
                                          "{\"a\":1,\"a\":2}",
                                          "{\"b\":1,\"a\":2,\"b\":[3]}",
                                          "\"\\u0000\"",
                                          "01",
                                          "1.",
                                          "-",
                                          ".5",
                                          "\"\\x\"",
                                          "nul",
                                          "[true,false,null]",
                                          "\"\xc3\x28\"",
                                          "{\"a\"}",
                                          "1 2",
                                          "\"\xed\xa0\x80\"",
                                          "[[],{}]",
                                          "{\"a\":/*c*/1}",
                                          "[1e-7,2.5E+10,-0.0e0]"};
    RandomValues values(7);
    for (int round = 0; round < 1000; ++round) {
        const Json value = values.value(0);
        std::string text =
            value.dump(round % 3 == 0 ? 1 : -1, ' ', false, Json::error_handler_t::replace);
        documents.push_back(text);
        // And a spoilt copy: a byte dropped or changed.
        if (!text.empty()) {
            // Moves the position through the text from round to round. Round 2 with 100 bytes
            // gives 15838 % 100 = 38, and that byte is erased, as the round is even. A cut inside
            // a multibyte character leaves ill-formed UTF-8, which the exact reader must refuse
            // and the lenient one may still accept.
            const std::size_t at = static_cast<std::size_t>(round * 7919) % text.size();
            if (round % 2 == 0) {
                text.erase(at, 1);
            } else {
                // Indexes 0 to 11 pick a character of the literal and 12 its terminating NUL, so
                // round 25 writes a NUL into the text: 25 % 13 = 12.
                text[at] = "{}[],:\"\\0-e\xff"[round % 13];
            }
            documents.push_back(text);
        }
    }
    for (const std::string& text : documents) {
        SCOPED_TRACE(testing::PrintToString(text));
        // nlohmann's parser stops at a NUL byte; the readers refuse one anywhere.
        const bool nul = text.find('\0') != std::string::npos;
        // With exceptions switched off, a failed parse gives a discarded value, which stands for a
        // refusal; a text with a NUL gets the same mark without being parsed.
        const Json reference =
            nul ? Json(Json::value_t::discarded) : Json::parse(text, nullptr, false);
        const std::optional<Json> exact = tryParseJson(text);
        if (reference.is_discarded()) {
            EXPECT_EQ(exact, std::nullopt);
        } else {
            ASSERT_TRUE(exact.has_value());
            EXPECT_TRUE(sameTree(*exact, reference)) << exact->dump();
        }
        // The repairing reader: the reference's reading of the repaired text.
        const Json repaired =
            nul ? Json(Json::value_t::discarded) : Json::parse(repairUtf8(text), nullptr, false);
        const std::optional<Json> lenient = parseObjectLenient(text);
        // The lenient reader has one more ground for refusal than the reference: a valid document
        // that is no object.
        if (repaired.is_discarded() || !repaired.is_object()) {
            EXPECT_EQ(lenient, std::nullopt);
        } else {
            ASSERT_TRUE(lenient.has_value());
            EXPECT_TRUE(sameTree(*lenient, repaired)) << lenient->dump();
        }
    }
}

}  // namespace
}  // namespace dovra
