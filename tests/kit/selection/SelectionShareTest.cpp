/*
 * Checks SelectionShare, which passes polish options, a reading target and a display language
 * through a SecretStore under one key apiece. The tests write through SelectionShare, then look at
 * an in-memory store's values and call counters to see what really arrived. The three values
 * follow different rules on when to write, what to refuse and what an empty input means, and store
 * errors must not reach the caller. Further tests cover which configured access group is usable
 * and what happens without a store.
 */
#include "foundation/Bytes.hpp"
#include "platform/KeychainError.hpp"
#include "platform/SecretStore.hpp"
#include "selection/SelectionShare.hpp"
#include "service/VoiceOptions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

// An in-memory store that counts what reaches it and can be told to fail.
class CountingStore final : public SecretStore {
public:
    std::optional<Bytes> read(const std::string& key) override {
        // Calls are counted before the failure check, so an attempt that throws still shows in the
        // counters.
        ++reads[key];
        if (failReads) throw KeychainError(KeychainError::Kind::locked);
        auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    void write(const Bytes& value, const std::string& key) override {
        ++writes[key];
        // The throw comes before the assignment, so a failed write leaves the earlier value in
        // place, which the failure test relies on.
        if (failWrites) throw KeychainError(KeychainError::Kind::accessDenied);
        values[key] = value;
    }
    void remove(const std::string& key) override {
        ++removes[key];
        // Erasing an absent key does nothing, so removing twice is harmless here.
        values.erase(key);
    }

    std::map<std::string, Bytes> values;
    std::map<std::string, int> reads, writes, removes;
    bool failReads = false;
    bool failWrites = false;
};

// Fills several fields with fixed values, so that two results differ only by style: equal styles
// must encode to equal bytes, and different styles must not.
VoiceOptions options(std::string style) {
    VoiceOptions value;
    value.strength = 3;
    value.style = std::move(style);
    value.languages = {"ja-JP", "en-US"};
    value.dictionary = "Dovra";
    return value;
}

class SelectionShareTest : public ::testing::Test {
protected:
    // Both pointers lead to the same object: tests hand over the interface and inspect the
    // concrete store. The first has to be declared first because the second is initialized from
    // it.
    std::shared_ptr<CountingStore> counting = std::make_shared<CountingStore>();
    std::shared_ptr<SecretStore> store = counting;
};

TEST(SelectionShareGroupTest, OnlyAPrefixedGroupIsUsable) {
    struct Case {
        std::string configured;
        std::optional<std::string> group;
    };
    // A value that still holds an unexpanded "$(" or starts with "com." has no prefix in front and
    // gives no group. The comparison is by case, so "Com.ostrel" passes, and an accepted value
    // comes back unchanged.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"$(AppIdentifierPrefix)com.ostrel.voice.shared", std::nullopt},
        {"$(", std::nullopt},
        {"com.ostrel.voice.shared", std::nullopt},
        {"com.", std::nullopt},
        {"ABCDE12345.com.ostrel.voice.shared", "ABCDE12345.com.ostrel.voice.shared"},
        {"group.ostrel", "group.ostrel"},
        {"Com.ostrel", "Com.ostrel"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SelectionShare::usableAccessGroup(c.configured), c.group) << c.configured;
    }
}

TEST(SelectionShareGroupTest, ThereIsAStoreExactlyWhenThisBuildHasAUsableGroup) {
    EXPECT_EQ(SelectionShare::service, "com.ostrel.voice.action");
    // Compares two booleans instead of expecting a store, because the configured group depends on
    // how the test binary was built.
    EXPECT_EQ(SelectionShare::store() != nullptr, SelectionShare::accessGroup().has_value());
}

TEST(SelectionShareGroupTest, WithoutAStoreNothingIsReadOrWritten) {
    // A null store must make writes do nothing and reads answer none, so callers need no check of
    // their own.
    const std::shared_ptr<SecretStore> none;
    SelectionShare::writePolishOptions(options("standard"), none);
    SelectionShare::writePolishOptions(std::nullopt, none);
    SelectionShare::writeReadingTarget("en", none);
    SelectionShare::writeDisplayLanguage("de", none);
    EXPECT_EQ(SelectionShare::readPolishOptions(none), std::nullopt);
    EXPECT_EQ(SelectionShare::readReadingTarget(none), std::nullopt);
    EXPECT_EQ(SelectionShare::readDisplayLanguage(none), std::nullopt);
}

TEST_F(SelectionShareTest, PolishOptionsAreWrittenOnlyWhenTheirBytesChange) {
    SelectionShare::writePolishOptions(options("standard"), store);
    // The second write finds the same bytes already stored and stops there, leaving the count at
    // one.
    SelectionShare::writePolishOptions(options("standard"), store);
    EXPECT_EQ(counting->writes["polish-options"], 1);
    EXPECT_EQ(SelectionShare::readPolishOptions(store), options("standard"));

    SelectionShare::writePolishOptions(options("business"), store);
    EXPECT_EQ(counting->writes["polish-options"], 2);
    EXPECT_EQ(SelectionShare::readPolishOptions(store), options("business"));

    // For polish options, no value means removal, unlike the display language, where it changes
    // nothing.
    SelectionShare::writePolishOptions(std::nullopt, store);
    EXPECT_EQ(counting->removes["polish-options"], 1);
    EXPECT_EQ(SelectionShare::readPolishOptions(store), std::nullopt);
    // A missing item is no error to remove.
    SelectionShare::writePolishOptions(std::nullopt, store);
    EXPECT_EQ(counting->removes["polish-options"], 2);
}

TEST_F(SelectionShareTest, StoreFailuresAreSwallowed) {
    counting->failReads = true;
    // The write first reads the stored bytes to compare them. When that read throws, the
    // comparison has nothing to go by and the write goes ahead.
    SelectionShare::writePolishOptions(options("standard"), store);
    // An unreadable item counts as none, so the options are written.
    EXPECT_EQ(counting->writes["polish-options"], 1);
    EXPECT_EQ(SelectionShare::readPolishOptions(store), std::nullopt);
    EXPECT_EQ(SelectionShare::readReadingTarget(store), std::nullopt);
    EXPECT_EQ(SelectionShare::readDisplayLanguage(store), std::nullopt);

    counting->failReads = false;
    counting->failWrites = true;
    SelectionShare::writePolishOptions(options("business"), store);
    SelectionShare::writeReadingTarget("fr", store);
    SelectionShare::writeDisplayLanguage("fr", store);
    // The failed "business" write was swallowed, so the "standard" options from the first step are
    // still the stored ones.
    EXPECT_EQ(SelectionShare::readPolishOptions(store), options("standard"));
    EXPECT_EQ(SelectionShare::readReadingTarget(store), std::nullopt);
}

TEST_F(SelectionShareTest, UndecodableOptionsReadAsNone) {
    // Covers no bytes, text that is not JSON, JSON of the wrong shape, and a field of the wrong
    // type: a strength given as a string is not converted.
    for (const std::string stored : {"", "not json", "[]", R"({"strength":"3"})"}) {
        counting->values["polish-options"] = bytesOf(stored);
        EXPECT_EQ(SelectionShare::readPolishOptions(store), std::nullopt) << stored;
    }
}

TEST_F(SelectionShareTest, OnlySupportedReadingTargetsAreWrittenEveryTime) {
    SelectionShare::writeReadingTarget("zh-hans", store);
    SelectionShare::writeReadingTarget("", store);
    // Looking up a key that was not counted yet inserts a zero, so these checks also work when no
    // call arrived. The empty code is refused as well and does not clear the item.
    EXPECT_EQ(counting->writes["reading-target"], 0);
    EXPECT_EQ(counting->removes["reading-target"], 0);

    // There is no comparison with the stored value here: three equal writes reach the store three
    // times.
    for (int i = 0; i < 3; ++i) SelectionShare::writeReadingTarget("zh-Hans", store);
    EXPECT_EQ(counting->writes["reading-target"], 3);
    EXPECT_EQ(counting->values["reading-target"], bytesOf("zh-Hans"));
    // Seven bytes means the plain code is stored, without JSON quotes or a terminating zero.
    EXPECT_EQ(counting->values["reading-target"].size(), 7u);
    EXPECT_EQ(SelectionShare::readReadingTarget(store), "zh-Hans");

    // An invalid code leaves the stored one alone.
    SelectionShare::writeReadingTarget("xx", store);
    EXPECT_EQ(SelectionShare::readReadingTarget(store), "zh-Hans");
}

TEST_F(SelectionShareTest, AStoredTargetThatIsNoLongerSupportedReadsAsNone) {
    struct Case {
        std::string stored;
        std::optional<std::string> target;
    };
    // A read checks the code again, by exact case. The last entry is "fr" followed by a byte that
    // is not valid UTF-8; it must read as none and not be repaired into something else.
    const std::vector<Case> cases = {
        {"fr", "fr"},       {"xx", std::nullopt},     {"FR", std::nullopt},
        {"", std::nullopt}, {"fr\xFF", std::nullopt},
    };
    for (const Case& c : cases) {
        counting->values["reading-target"] = bytesOf(c.stored);
        EXPECT_EQ(SelectionShare::readReadingTarget(store), c.target) << c.stored;
    }
}

TEST_F(SelectionShareTest, TheDisplayLanguageIsWrittenWhenItChangesAndNeverEmptied) {
    SelectionShare::writeDisplayLanguage("de", store);
    SelectionShare::writeDisplayLanguage("de", store);
    EXPECT_EQ(counting->writes["display-language"], 1);

    // An empty string and no value are both ignored, so neither a write nor a remove is counted
    // and "de" stays.
    SelectionShare::writeDisplayLanguage(std::string(), store);
    SelectionShare::writeDisplayLanguage(std::nullopt, store);
    EXPECT_EQ(counting->writes["display-language"], 1);
    EXPECT_EQ(counting->removes["display-language"], 0);
    EXPECT_EQ(SelectionShare::readDisplayLanguage(store), "de");

    // Any code goes; this value is not checked against the targets.
    SelectionShare::writeDisplayLanguage("pt-BR", store);
    EXPECT_EQ(counting->writes["display-language"], 2);
    EXPECT_EQ(SelectionShare::readDisplayLanguage(store), "pt-BR");

    // Empty bytes, placed directly in the store, read as no language and not as an empty code.
    counting->values["display-language"] = Bytes();
    EXPECT_EQ(SelectionShare::readDisplayLanguage(store), std::nullopt);
}

}  // namespace
}  // namespace dovra
