/*
 * Pins the two forms in which VoiceOptions leaves the program: the JSON form, which must survive a
 * round trip and be refused when incomplete, and the wire form, which splits the values between
 * query items and multipart fields. Strength, style and target travel in the query, while
 * template, languages and dictionary travel in the body. The tests share no state; they build
 * their values through one helper and compare whole results, so a changed order or a dropped empty
 * value shows up as a failure.
 */
#include "service/VoiceOptions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace dovra {
namespace {

// The arguments are positional and four of them are strings, so swapping style, target, dictionary
// or template still compiles.
VoiceOptions options(std::int64_t strength, std::string style, std::string target,
                     std::vector<std::string> languages, std::string dictionary,
                     std::string templateText) {
    VoiceOptions made;
    made.strength = strength;
    made.style = std::move(style);
    made.translationTarget = std::move(target);
    made.languages = std::move(languages);
    made.dictionary = std::move(dictionary);
    made.template_ = std::move(templateText);
    return made;
}

TEST(VoiceOptionsJSONTest, WritesAllSixKeysEveryTime) {
    const Json written = options(2, "standard", "", {}, "", "").toJson();
    // Empty values must be written as "" or [] rather than left out. The comparison is between
    // parsed objects, so key order plays no part.
    EXPECT_EQ(written, Json::parse(R"({"strength":2,"style":"standard","translationTarget":"",
        "languages":[],"dictionary":"","template":""})"));
    // The JSON library treats 2 and 2.0 as equal, so the comparison above would let a
    // floating-point strength through.
    EXPECT_TRUE(written.at("strength").is_number_integer());
}

TEST(VoiceOptionsJSONTest, ReadsBackWhatItWrites) {
    const VoiceOptions original =
        options(5, "business", "zh-Hans", {"ja-JP", "en-US"}, "Dovra\tdobra", "Dear ...");
    // Going through dumped text, not just the Json object, also covers the escaping of the tab in
    // the dictionary.
    EXPECT_EQ(VoiceOptions::fromJson(Json::parse(original.toJson().dump())), original);
}

TEST(VoiceOptionsJSONTest, DecodesOnlyCompleteForms) {
    const Json complete = Json::parse(R"({"strength":3,"style":"casual","translationTarget":"en",
        "languages":["ja-JP"],"dictionary":"d","template":"t"})");
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::optional<std::string> expectedTemplate;  // nullopt: refused
    };
    // Template is the one lenient key: absent or null reads as "", yet a number is still refused.
    // Strength accepts 3.0 because it is whole, but 3.5 is refused rather than rounded.
    const Case cases[] = {
        {"complete", [](Json&) {}, "t"},
        {"template missing (older records)", [](Json& j) { j.erase("template"); }, ""},
        {"template null", [](Json& j) { j["template"] = nullptr; }, ""},
        {"strength as whole double", [](Json& j) { j["strength"] = 3.0; }, "t"},
        {"template a number", [](Json& j) { j["template"] = 1; }, std::nullopt},
        {"dictionary missing", [](Json& j) { j.erase("dictionary"); }, std::nullopt},
        {"strength missing", [](Json& j) { j.erase("strength"); }, std::nullopt},
        {"style missing", [](Json& j) { j.erase("style"); }, std::nullopt},
        {"target missing", [](Json& j) { j.erase("translationTarget"); }, std::nullopt},
        {"languages missing", [](Json& j) { j.erase("languages"); }, std::nullopt},
        {"strength a string", [](Json& j) { j["strength"] = "3"; }, std::nullopt},
        {"strength a fraction", [](Json& j) { j["strength"] = 3.5; }, std::nullopt},
        {"strength a boolean", [](Json& j) { j["strength"] = true; }, std::nullopt},
        {"languages a string", [](Json& j) { j["languages"] = "ja-JP"; }, std::nullopt},
        {"languages holding a number",
         [](Json& j) {
             // One wrong element refuses the whole form; the valid "ja" before it is not kept.
             j["languages"] = Json::array({"ja", 1});
         },
         std::nullopt},
        {"dictionary null", [](Json& j) { j["dictionary"] = nullptr; }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy, so an erased key cannot leak into the next case.
        Json form = complete;
        c.change(form);
        if (c.expectedTemplate) {
            EXPECT_EQ(VoiceOptions::fromJson(form).template_, *c.expectedTemplate);
        } else {
            EXPECT_THROW(VoiceOptions::fromJson(form), JsonError);
        }
    }
}

TEST(VoiceOptionsWireTest, QueryItemsEncodeStyleAndTargetWithTheUnreservedSet) {
    struct Case {
        std::string style;
        std::string target;
        std::vector<std::string> expected;
    };
    // A space becomes %20 and not "+", and "é" becomes its two UTF-8 bytes, %C3%A9. An empty
    // target still produces "translationTarget=".
    const Case cases[] = {
        {"standard", "", {"strength=4", "style=standard", "translationTarget="}},
        {"business", "zh-Hans", {"strength=4", "style=business", "translationTarget=zh-Hans"}},
        {"a b+c/d", "en-US", {"strength=4", "style=a%20b%2Bc%2Fd", "translationTarget=en-US"}},
        {"é~_.-",
         "日本",
         {"strength=4", "style=%C3%A9~_.-", "translationTarget=%E6%97%A5%E6%9C%AC"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        EXPECT_EQ(options(4, c.style, c.target, {}, "", "").queryItems(), c.expected);
    }
}

TEST(VoiceOptionsWireTest, FormFieldsCarryTemplateLanguagesAndDictionaryOnly) {
    const std::string plain = "text/plain; charset=UTF-8";
    // An empty template drops its field, whereas an empty dictionary is still sent. Languages go
    // as JSON text with no content type of their own.
    EXPECT_EQ(options(3, "business", "en", {"ja-JP", "en-US"}, "", "").formFields(),
              (std::vector<MultipartField>{{"languages", R"(["ja-JP","en-US"])", std::nullopt},
                                           {"dictionary", "", plain}}));
    // Line breaks pass through as given: neither "\r\n" nor "\n" is normalised.
    EXPECT_EQ(options(3, "standard", "", {}, "a\nb", "T\r\nx").formFields(),
              (std::vector<MultipartField>{{"writingTemplate", "T\r\nx", plain},
                                           {"languages", "[]", std::nullopt},
                                           {"dictionary", "a\nb", plain}}));
}

TEST(VoiceOptionsTest, LanguageOrderMatters) {
    EXPECT_NE(options(3, "standard", "", {"ja-JP", "en-US"}, "", ""),
              options(3, "standard", "", {"en-US", "ja-JP"}, "", ""));
    EXPECT_EQ(options(3, "standard", "", {"ja-JP"}, "", ""),
              options(3, "standard", "", {"ja-JP"}, "", ""));
}

}  // namespace
}  // namespace dovra
