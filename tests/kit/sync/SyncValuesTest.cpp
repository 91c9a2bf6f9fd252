/*
 * Checks the values that sync passes around, without a network or a store. Server JSON is parsed
 * into items and status values, local operations are written in a wire form and a stored form, and
 * history entries, recordings and preferences become payload objects. The rule that recurs is
 * which malformed members fall back to a default and which make the whole value unreadable. The
 * tests share no state, and most of them are tables whose case names show up in a failure message.
 */
#include "foundation/Json.hpp"
#include "meetings/Recording.hpp"
#include "stores/DictionaryTerm.hpp"
#include "stores/HistoryEntry.hpp"
#include "stores/VoicePreferences.hpp"
#include "sync/ServerSyncStatus.hpp"
#include "sync/SyncBackoff.hpp"
#include "sync/SyncItem.hpp"
#include "sync/SyncOp.hpp"
#include "sync/SyncPayloads.hpp"
#include "sync/SyncScope.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

// Item and operation payloads are held as serialized bytes, so an expected payload has to match
// the text exactly, with no spaces and its keys in sorted order.
Bytes bytes(std::string_view text) { return bytesOf(text); }

TEST(SyncScopeTest, RawValuesAreExactAndOrdered) {
    // Collecting the names in iteration order lets one comparison check both the spelling and the
    // order of the scopes.
    std::vector<std::string> raw;
    for (SyncScope scope : allSyncScopes) raw.push_back(toString(scope));
    EXPECT_EQ(raw, (std::vector<std::string>{"dictionary", "pref", "memo", "audio"}));
    EXPECT_EQ(syncScopeFromString("memo"), SyncScope::memo);
    // Matching is case-sensitive, and an unknown or empty name gives nullopt instead of some
    // default scope.
    EXPECT_EQ(syncScopeFromString("Memo"), std::nullopt);
    EXPECT_EQ(syncScopeFromString(""), std::nullopt);
    EXPECT_EQ(syncSettingsScopes(), (std::vector<std::string>{"dictionary", "pref"}));
    // A key added to the voice or personal group must also enter allKeys, or the sizes stop adding
    // up.
    EXPECT_EQ(SyncPref::allKeys.size(), SyncPref::voiceKeys.size() + SyncPref::personalKeys.size());
    EXPECT_TRUE(SyncPref::isPersonalKey("speaker_region"));
    EXPECT_FALSE(SyncPref::isVoiceKey("speaker_region"));
}

TEST(SyncItemTest, ParseTable) {
    struct Case {
        const char* name;
        const char* json;
        // nullopt means that parse refuses the item as a whole.
        std::optional<SyncItem> expected;
    };
    // Collection and id must be strings and rev a number, otherwise there is no item. The other
    // members are forgiving: a missing or mistyped deleted becomes false, clientUpdatedAt becomes
    // 0, and a payload that is not an object counts as absent. A rev of 3.9 is cut to 3, not
    // rounded to 4.
    const std::vector<Case> cases = {
        {"complete",
         R"({"collection":"memo","id":"m1","rev":7,"deleted":true,"clientUpdatedAt":1700000000123,
             "payload":{"text":"hi"}})",
         SyncItem{"memo", "m1", 7, true, 1700000000123, bytes(R"({"text":"hi"})")}},
        {"keys re-sorted",
         R"({"collection":"pref","id":"style_mode","rev":2,"payload":{"b":1,"a":2}})",
         SyncItem{"pref", "style_mode", 2, false, 0, bytes(R"({"a":2,"b":1})")}},
        {"fractional rev cut", R"({"collection":"memo","id":"m","rev":3.9})",
         SyncItem{"memo", "m", 3, false, 0, std::nullopt}},
        {"missing clientUpdatedAt and deleted", R"({"collection":"memo","id":"m","rev":1})",
         SyncItem{"memo", "m", 1, false, 0, std::nullopt}},
        {"mistyped optional members fall back",
         R"({"collection":"memo","id":"m","rev":1,"deleted":"yes","clientUpdatedAt":"5","payload":[1]})",
         SyncItem{"memo", "m", 1, false, 0, std::nullopt}},
        {"string payload", R"({"collection":"memo","id":"m","rev":1,"payload":"{}"})",
         SyncItem{"memo", "m", 1, false, 0, std::nullopt}},
        {"null payload", R"({"collection":"memo","id":"m","rev":1,"payload":null})",
         SyncItem{"memo", "m", 1, false, 0, std::nullopt}},
        {"rev as string", R"({"collection":"memo","id":"m","rev":"4"})", std::nullopt},
        {"rev as boolean", R"({"collection":"memo","id":"m","rev":true})", std::nullopt},
        {"no id", R"({"collection":"memo","rev":4})", std::nullopt},
        {"numeric id", R"({"collection":"memo","id":5,"rev":4})", std::nullopt},
        {"no collection", R"({"id":"m","rev":4})", std::nullopt},
        {"not an object", R"([1,2])", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SyncItem::parse(parseJson(c.json)), c.expected) << c.name;
    }
}

TEST(SyncItemTest, PayloadObjectIsEmptyUnlessAnObject) {
    SyncItem item{"memo", "m", 1, false, 0, bytes(R"({"text":"hi"})")};
    EXPECT_EQ(item.payloadObject(), parseJson(R"({"text":"hi"})"));
    item.payload = std::nullopt;
    EXPECT_EQ(item.payloadObject(), Json::object());
    // Valid JSON of the wrong kind and, below, text that does not parse both end as an empty
    // object, so callers can look up members without catching an error.
    item.payload = bytes("[1]");
    EXPECT_EQ(item.payloadObject(), Json::object());
    item.payload = bytes("{broken");
    EXPECT_EQ(item.payloadObject(), Json::object());
}

TEST(SyncOpTest, WireAndStoredFormsSpellTheirKeysApart) {
    // The last member, attempted, is true here so that the round trip below would notice if it
    // were lost.
    SyncOp op{
        "0f1e",        "dictionary", "t1", 4, false, bytes(R"({"aliases":"","term":"Kubernetes"})"),
        1700000000000, true};
    // The wire form nests the payload as a real object and leaves attempted out, which stays a
    // local matter.
    EXPECT_EQ(op.wireObject(), parseJson(R"({"opId":"0f1e","collection":"dictionary","itemId":"t1",
        "baseRev":4,"deleted":false,"clientUpdatedAt":1700000000000,
        "payload":{"aliases":"","term":"Kubernetes"}})"));
    // The stored form spells opID and itemID with a capital D, where the wire has opId and itemId.
    // Mixing the two up would make stored operations unreadable, as fromStored insists on its own
    // spelling.
    Json stored = op.stored();
    EXPECT_EQ(stored["opID"], "0f1e");
    EXPECT_EQ(stored["itemID"], "t1");
    // Stored, the payload is a string and not a nested object, and fromStored must give back the
    // very same bytes.
    EXPECT_TRUE(stored["payload"].is_string());
    EXPECT_EQ(SyncOp::fromStored(stored), op);

    // Bytes that are not JSON are still sent, without content; a deletion has no payload at all.
    SyncOp broken = op;
    broken.payload = bytes("{not json");
    EXPECT_FALSE(broken.wireObject().contains("payload"));
    SyncOp deletion{"a", "memo", "m", 0, true, std::nullopt, 1, false};
    EXPECT_FALSE(deletion.wireObject().contains("payload"));
    EXPECT_FALSE(deletion.stored().contains("payload"));
    // A missing payload key reads back as nullopt, so a deletion survives the round trip
    // unchanged.
    EXPECT_EQ(SyncOp::fromStored(deletion.stored()), deletion);
}

TEST(SyncOpTest, StoredFormNeedsEveryKeyButPayload) {
    // A deletion serves as the base because it has no payload key, the one key that may be absent.
    const Json good = SyncOp{"a", "memo", "m", 0, true, std::nullopt, 1, false}.stored();
    for (const char* key :
         {"opID", "collection", "itemID", "baseRev", "deleted", "clientUpdatedAt", "attempted"}) {
        // Each key gets a fresh copy, so exactly one thing is wrong at a time.
        Json missing = good;
        missing.erase(key);
        EXPECT_THROW(SyncOp::fromStored(missing), JsonError) << key;
        Json mistyped = good;
        // An array is the wrong type for strings, numbers and booleans alike, so one replacement
        // serves all these keys.
        mistyped[key] = Json::array();
        EXPECT_THROW(SyncOp::fromStored(mistyped), JsonError) << key;
    }
}

TEST(ServerSyncStatusTest, ParseTable) {
    struct Case {
        const char* name;
        const char* json;
        ServerSyncStatus expected;
    };
    // With nothing given, maxOps is 8 and keepDays 30. A numeric maxOps is cut to a whole number
    // and raised to at least 1: 20.7 gives 20, while 0 and -3 give 1. A string is ignored and
    // leaves 8. One non-string among the scopes empties the whole list, so "memo" is not kept from
    // ["memo",3]. The audio sizes exceed 32 bits on purpose.
    const std::vector<Case> cases = {
        {"empty", "{}", {{}, 0, 8, false, 0, 0, 30}},
        {"epoch from consent",
         R"({"consent":{"scopes":["memo"],"epoch":4}})",
         {{"memo"}, 4, 8, false, 0, 0, 30}},
        {"top-level epoch wins",
         R"({"consent":{"scopes":["memo"],"epoch":4},"epoch":7})",
         {{"memo"}, 7, 8, false, 0, 0, 30}},
        {"mistyped top-level epoch falls back",
         R"({"consent":{"epoch":4},"epoch":"7"})",
         {{}, 4, 8, false, 0, 0, 30}},
        {"maxOps zero", R"({"limits":{"maxOps":0}})", {{}, 0, 1, false, 0, 0, 30}},
        {"maxOps negative", R"({"limits":{"maxOps":-3}})", {{}, 0, 1, false, 0, 0, 30}},
        {"maxOps as string", R"({"limits":{"maxOps":"50"}})", {{}, 0, 8, false, 0, 0, 30}},
        {"maxOps fraction", R"({"limits":{"maxOps":20.7}})", {{}, 0, 20, false, 0, 0, 30}},
        {"scopes with a non-string",
         R"({"consent":{"scopes":["memo",3]}})",
         {{}, 0, 8, false, 0, 0, 30}},
        {"audio",
         R"({"audio":{"available":true,"usedBytes":5000000000,"limitBytes":10000000000,"keepDays":7}})",
         {{}, 0, 8, true, 5000000000, 10000000000, 7}},
        {"mistyped audio members",
         R"({"audio":{"available":1,"usedBytes":"5","limitBytes":null,"keepDays":"7"}})",
         {{}, 0, 8, false, 0, 0, 30}},
        {"audio not an object",
         R"({"audio":true,"consent":[],"limits":3})",
         {{}, 0, 8, false, 0, 0, 30}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServerSyncStatus::parse(parseJson(c.json)), c.expected) << c.name;
    }
    // A document that is not an object reads as the defaults and does not throw.
    EXPECT_EQ(ServerSyncStatus::parse(Json::array()), (ServerSyncStatus{}));
}

TEST(SyncBackoffTest, DelayTable) {
    struct Case {
        int failures;
        std::int64_t status;
        double jitter;
        double expected;
    };
    // Without failures the delay is a flat 300, whatever the jitter or status. After that it is 10
    // doubled per further failure, capped at 600 and then multiplied by the jitter: 3 failures
    // give 40, times 0.7 is 28. As the cap comes before the jitter, 25 failures at 1.3 give 780.
    // Status 401 or 403 after a failure gives 600 at once, without jitter. A count of 1000 must
    // not overflow the doubling.
    const std::vector<Case> cases = {
        {0, 0, 1.3, 300},   {0, 403, 0.7, 300}, {1, 0, 1.0, 10},     {2, 500, 1.0, 20},
        {3, 0, 1.0, 40},    {3, 0, 0.7, 28},    {6, 0, 1.0, 320},    {7, 0, 1.0, 600},
        {25, 0, 0.7, 420},  {25, 0, 1.3, 780},  {1000, 0, 1.0, 600}, {1, 403, 1.3, 600},
        {9, 401, 0.7, 600},
    };
    for (const Case& c : cases) {
        // Products such as 40 * 0.7 need not be exact in binary, hence the comparison with a small
        // tolerance.
        EXPECT_DOUBLE_EQ(syncBackoffDelay(c.failures, c.status, c.jitter), c.expected)
            << c.failures << " failures, status " << c.status << ", jitter " << c.jitter;
    }
}

// The count is of pieces, not bytes, so a multi-byte emoji is repeated whole.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

TEST(SyncPayloadsTest, HeardTextAndTitleLimits) {
    // The 123 milliseconds at the end would expose a createdAt that was rounded to seconds.
    const Date created = Date::fromMillisecondsSince1970(1'700'000'000'123);
    struct Case {
        const char* name;
        std::string heard;
        bool carried;
    };
    // "😀" is two UTF-16 units: the limit counts units, not bytes or characters.
    const std::vector<Case> cases = {
        {"120,000 units", repeated("a", 120'000), true},
        {"120,001 units", repeated("a", 120'001), false},
        {"120,000 units with a pair", repeated("a", 119'998) + "😀", true},
        {"120,001 units with a pair", repeated("a", 119'999) + "😀", false},
    };
    // 119,998 letters and one emoji make exactly 120,000 units and still fit; one more letter is
    // too many. Text over the limit is left out entirely, not shortened, and the rest of the
    // payload is unaffected.
    for (const Case& c : cases) {
        HistoryEntry entry("e1", "text", created, "dictation", c.heard);
        Json payload = SyncPayloads::memo(entry, "mac");
        EXPECT_EQ(payload.contains("heardText"), c.carried) << c.name;
        EXPECT_EQ(payload["text"], "text") << c.name;
        EXPECT_EQ(payload["createdAt"], 1'700'000'000'123) << c.name;
        EXPECT_EQ(payload["source"], "mac") << c.name;

        Recording recording("r1", "Title", created, RecordingSource::recording,
                            RecordingState::ready);
        recording.transcript = "transcript";
        // A recording's original text travels under the same heardText key and obeys the same
        // limit.
        recording.original = c.heard;
        EXPECT_EQ(SyncPayloads::recordingMemo(recording, "mac").contains("heardText"), c.carried)
            << c.name;
    }
    EXPECT_FALSE(SyncPayloads::memo(HistoryEntry("e", "t", created, "dictation"), "mac")
                     .contains("heardText"));

    // Titles keep their first 200 user-perceived characters, an emoji counting as one.
    Recording recording("r1", repeated("🎙️", 250), created, RecordingSource::recording,
                        RecordingState::ready);
    // No transcript is set on this recording, so its text has to come from the parts, joined by a
    // line feed in their order.
    for (const char* text : {"first", "second"}) {
        RecordingPart part;
        part.file = "part-" + std::to_string(recording.parts.size() + 1) + ".audio";
        part.text = text;
        recording.parts.push_back(part);
    }
    Json payload = SyncPayloads::recordingMemo(recording, "mac");
    // This emoji is a symbol followed by a variation selector, three UTF-16 units in all. Counting
    // units or code points would cut the title well before 200 of them.
    EXPECT_EQ(payload["title"], repeated("🎙️", 200));
    EXPECT_EQ(payload["text"], "first\nsecond");
    EXPECT_FALSE(payload.contains("heardText"));
    recording.title = repeated("x", 250);
    EXPECT_EQ(SyncPayloads::recordingMemo(recording, "mac")["title"], repeated("x", 200));
}

TEST(SyncPayloadsTest, DictionaryAndPreferenceValues) {
    // The term's id "t" is not part of the payload.
    EXPECT_EQ(SyncPayloads::dictionary(DictionaryTerm{"t", "Kubernetes", "k8s, kube"}),
              parseJson(R"({"term":"Kubernetes","aliases":"k8s, kube"})"));
    VoicePreferences preferences;
    preferences.strength = 4;
    preferences.style = "casual";
    preferences.languages = {"de", "en"};
    preferences.translationTarget = "fr";
    // A preference is sent as a bare JSON value, not wrapped in an object: a number, a string or
    // an array, depending on the key. The languages keep their order.
    EXPECT_EQ(SyncPayloads::prefValue("polish_strength", preferences), 4);
    EXPECT_EQ(SyncPayloads::prefValue("style_mode", preferences), "casual");
    EXPECT_EQ(SyncPayloads::prefValue("speech_languages", preferences),
              parseJson(R"(["de","en"])"));
    EXPECT_EQ(SyncPayloads::prefValue("translation_target", preferences), "fr");
}

}  // namespace
}  // namespace dovra
