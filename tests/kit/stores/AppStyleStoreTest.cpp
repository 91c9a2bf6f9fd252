/*
 * Checks a store that keeps one style per app and a short list of recent apps in the sealed file
 * appstyles.sealed of an account folder. App ids are normalised first, and the first table fixes
 * which ids are refused. The store tests then set styles through the store and look at its
 * answers, at the stored record or at whether file and folder exist. Some tests close the account,
 * or let it close between two questions, to show that nothing is written afterwards.
 */
#include "stores/AppStyleStore.hpp"

#include "AccountFolderFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dovra {
namespace {

using ::testing::ElementsAre;
using Kind = AppStyleError::Kind;
using StylePair = std::pair<std::string, std::string>;

std::string repeat(std::string_view piece, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += piece;
    return result;
}

// ---- App ids.

struct AppIDCase {
    const char* name;
    std::optional<std::string> input;
    std::optional<std::string> expected;
};

class AppIDNormalisation : public ::testing::TestWithParam<AppIDCase> {};

TEST_P(AppIDNormalisation, TrimsLowerCasesAndRefuses) {
    std::optional<std::string_view> input;
    if (GetParam().input) input = *GetParam().input;
    EXPECT_EQ(AppStyleStore::normalizedAppID(input), GetParam().expected);
}

// Ends are trimmed, but white space, control and format characters inside refuse the id. The limit
// of 100 counts characters: 100 times e plus combining accent is 200 scalars and 300 bytes,
// passes, and comes back as 100 composed letters. The Control literal is split because \x01
// followed by the a of ample would be read as one longer hex escape. Row names become test names,
// so they stay alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, AppIDNormalisation,
    ::testing::Values(
        AppIDCase{"TrimmedAndLowerCased", " \tCom.Apple.Safari \n", "com.apple.safari"},
        AppIDCase{"NonAsciiLowerCased", "Org.\u00C9diteur.App", "org.\u00E9diteur.app"},
        AppIDCase{"None", std::nullopt, std::nullopt}, AppIDCase{"Empty", "", std::nullopt},
        AppIDCase{"Blank", " \n\t ", std::nullopt},
        AppIDCase{"InnerSpace", "com.example app", std::nullopt},
        AppIDCase{"InnerNoBreakSpace", "com.example\u00A0app", std::nullopt},
        AppIDCase{"InnerIdeographicSpace", "com.example\u3000app", std::nullopt},
        AppIDCase{"InnerTab", "com.example\tapp", std::nullopt},
        AppIDCase{"InnerNewline", "com.example\napp", std::nullopt},
        AppIDCase{"ZeroWidthSpaceIsFormat", "com.exa\u200Bmple", std::nullopt},
        AppIDCase{"BidiMarkIsFormat", "com.\u200Fexample", std::nullopt},
        AppIDCase{"Control",
                  std::string("com.ex\x01"
                              "ample"),
                  std::nullopt},
        AppIDCase{"Backslash", "com\\example", std::nullopt},
        AppIDCase{"Slash", "com/example", std::nullopt},
        AppIDCase{"Colon", "com:example", std::nullopt},
        AppIDCase{"Star", "com*example", std::nullopt},
        AppIDCase{"Question", "com?example", std::nullopt},
        AppIDCase{"Quote", "com\"example", std::nullopt},
        AppIDCase{"Less", "com<example", std::nullopt},
        AppIDCase{"Greater", "com>example", std::nullopt},
        AppIDCase{"Bar", "com|example", std::nullopt},
        AppIDCase{"Hundred", repeat("a", 100), repeat("a", 100)},
        AppIDCase{"HundredOne", repeat("a", 101), std::nullopt},
        // Characters, not scalars or bytes.
        AppIDCase{"HundredCombined", repeat("e\u0301", 100), repeat("\u00E9", 100)},
        AppIDCase{"HundredOneCombined", repeat("e\u0301", 101), std::nullopt},
        AppIDCase{"DashesAndDigits", "jp.co.app-2", "jp.co.app-2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The store.

class AppStyleStoreTest : public test::AccountFolderFixture {
protected:
    // Without an argument the store asks the fixture's flag. The store's own app id is passed in
    // mixed case, so tests that use it in lower case rely on the store normalising it.
    std::unique_ptr<AppStyleStore> makeStore(std::function<bool()> current = {}) {
        if (!current) current = isCurrent();
        return std::make_unique<AppStyleStore>(account_, box_, std::move(current),
                                               std::vector<std::string>{"COM.Ostrel.Voice"});
    }

    // Runs the action and gives the kind it was refused with. invalidApp is also an expected
    // answer, so it is the recorded failure that exposes an action that did not throw.
    static Kind refusal(const std::function<void()>& action) {
        try {
            action();
        } catch (const AppStyleError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "no AppStyleError";
        return Kind::invalidApp;
    }

    bool fileExists() const { return std::filesystem::exists(account_ / "appstyles.sealed"); }
};

struct RefusalCase {
    const char* name;
    std::string app;
    std::string style;
    bool open;
    Kind expected;
};

class AppStyleRefusals : public AppStyleStoreTest,
                         public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AppStyleRefusals, AreCheckedInOrderAndWriteNothing) {
    const RefusalCase& c = GetParam();
    open_->store(c.open);
    auto store = makeStore();
    EXPECT_EQ(refusal([&] { store->setStyle(c.app, c.style); }), c.expected);
    // The folder does not exist at the start, so its absence shows that a refusal leaves nothing
    // on disk.
    EXPECT_FALSE(std::filesystem::exists(account_));
}

// Rows with two faults fix the order: a/b with nope reports the app, and nope on a closed account
// reports the style. App ids ignore case while style names do not, so Casual is unknown although
// casual is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, AppStyleRefusals,
    ::testing::Values(
        RefusalCase{"BlankApp", "  ", "casual", true, Kind::invalidApp},
        RefusalCase{"OwnAppAnyCase", " com.ostrel.VOICE", "casual", true, Kind::invalidApp},
        RefusalCase{"ChildrenIsNotForApps", "com.example", "children", true, Kind::invalidStyle},
        RefusalCase{"UnknownStyle", "com.example", "Casual", true, Kind::invalidStyle},
        RefusalCase{"AppBeforeStyle", "a/b", "nope", true, Kind::invalidApp},
        RefusalCase{"StyleBeforeAccount", "com.example", "nope", false, Kind::invalidStyle},
        RefusalCase{"Closed", "com.example", "casual", false, Kind::accountChanged}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppStyleStoreTest, StylesAreListedByAppIdAndAnsweredWithTheDefaultOtherwise) {
    auto store = makeStore();
    store->setStyle(" Com.Zed.Editor ", "business");
    store->setStyle("com.apple.mail", "casual");
    store->setStyle("COM.APPLE.MAIL", "minutes");  // the same app

    // Order comes from the id, not from the calls: com.zed.editor was set first but is listed
    // last. The second mail id differs just in case, so it replaced the first entry.
    EXPECT_THAT(store->entries(), ElementsAre(StylePair{"com.apple.mail", "minutes"},
                                              StylePair{"com.zed.editor", "business"}));
    EXPECT_EQ(store->style("com.zed.editor", "standard"), "business");
    EXPECT_EQ(store->style("com.other", "standard"), "standard");
    EXPECT_EQ(store->style(std::nullopt, "academic"), "academic");
    EXPECT_EQ(store->style("com.ostrel.voice", "standard"), "standard");
}

TEST_F(AppStyleStoreTest, AtTheLimitOnlyStyledAppsMayChange) {
    Json styles = Json::object();
    // app.0 to app.199 fill the 200 places, so app.200 would be the 201st while app.7 merely
    // changes its entry.
    for (int i = 0; i < 200; ++i) styles["app." + std::to_string(i)] = "casual";
    writeSealed("appstyles.sealed", {{"styles", styles}, {"recent", Json::array()}});
    auto store = makeStore();

    EXPECT_EQ(refusal([&] { store->setStyle("app.200", "casual"); }), Kind::limitReached);
    store->setStyle("app.7", "academic");
    EXPECT_EQ(store->style("app.7", "standard"), "academic");
    EXPECT_EQ(store->entries().size(), 200u);
}

TEST_F(AppStyleStoreTest, AStoredUnknownStyleIsIgnoredAndDroppedAtTheNextWrite) {
    writeSealed("appstyles.sealed",
                {{"styles", {{"com.a", "children"}, {"com.b", "casual"}}},
                 {"recent", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}}});
    auto store = makeStore();

    EXPECT_EQ(store->style("com.a", "standard"), "standard");
    EXPECT_THAT(store->entries(), ElementsAre(StylePair{"com.b", "casual"}));
    EXPECT_EQ(store->recentApps().size(), 8u);

    store->setStyle("com.c", "minutes");
    Json stored = readSealed("appstyles.sealed");
    // The write stores the cleaned record: com.a is gone and the ten recent apps are cut to the
    // first eight. Setting a style did not add com.c to recent.
    EXPECT_EQ(stored["styles"], Json({{"com.b", "casual"}, {"com.c", "minutes"}}));
    EXPECT_EQ(stored["recent"], Json({"1", "2", "3", "4", "5", "6", "7", "8"}));
}

TEST_F(AppStyleStoreTest, ARecordMissingAKeyReadsAsEmpty) {
    // Without recent the record is rejected as a whole, so the valid com.b entry is lost too; a
    // style that is a number has the same effect.
    writeSealed("appstyles.sealed", {{"styles", {{"com.b", "casual"}}}});
    EXPECT_TRUE(makeStore()->entries().empty());
    writeSealed("appstyles.sealed", {{"styles", {{"com.b", 3}}}, {"recent", Json::array()}});
    EXPECT_TRUE(makeStore()->entries().empty());
}

TEST_F(AppStyleStoreTest, NotingKeepsTheNewestFirstAndSkipsARepeat) {
    auto store = makeStore();
    store->noteApp("com.a");
    // With the file deleted, a write by the next call would bring it back and be seen.
    std::filesystem::remove(account_ / "appstyles.sealed");
    store->noteApp(" COM.A ");  // the app noted last: neither read nor written
    EXPECT_FALSE(fileExists());

    store->noteApp("com.b");
    store->noteApp("com.a");
    EXPECT_THAT(store->recentApps(), ElementsAre("com.a", "com.b"));

    // c to j are eight more apps, which push com.a and com.b out of the list.
    for (char c = 'c'; c <= 'j'; ++c) store->noteApp(std::string("com.") + c);
    EXPECT_THAT(store->recentApps(), ElementsAre("com.j", "com.i", "com.h", "com.g", "com.f",
                                                 "com.e", "com.d", "com.c"));

    store->noteApp("com.ostrel.voice");
    store->noteApp("bad id");
    store->noteApp(std::nullopt);
    EXPECT_EQ(store->recentApps().front(), "com.j");
}

TEST_F(AppStyleStoreTest, AfterCloseNothingIsWrittenButStylesAreStillAnswered) {
    auto store = makeStore();
    store->setStyle("com.a", "business");
    open_->store(false);

    EXPECT_EQ(refusal([&] { store->setStyle("com.a", "casual"); }), Kind::accountChanged);
    // Unlike setStyle, noteApp and remove do not report the closed account; they return without
    // writing, which is why com.a still answers business below.
    store->noteApp("com.b");
    store->remove("com.a");
    EXPECT_EQ(store->style("com.a", "standard"), "business");
    EXPECT_TRUE(store->recentApps().empty());

    // Nor is the folder brought back once the account's data is gone.
    std::filesystem::remove_all(account_);
    store->noteApp("com.c");
    store->remove("com.a");
    EXPECT_FALSE(std::filesystem::exists(account_));
}

TEST_F(AppStyleStoreTest, AnAccountClosingDuringAWriteWritesNothing) {
    // Open for the early check, closed by the time the store is about to write.
    auto answers = std::make_shared<std::deque<bool>>(std::deque<bool>{true, false});
    // std::function may be copied, so the answers sit behind a shared pointer and the copies use
    // up one common sequence. After the two scripted answers it says closed.
    auto store = makeStore([answers] {
        bool answer = answers->empty() ? false : answers->front();
        if (!answers->empty()) answers->pop_front();
        return answer;
    });
    // The first question lets setStyle go on and the second stops it; a store that asked just once
    // would save, and no error would come.
    EXPECT_EQ(refusal([&] { store->setStyle("com.a", "casual"); }), Kind::accountChanged);
    EXPECT_FALSE(std::filesystem::exists(account_));
}

TEST_F(AppStyleStoreTest, RemoveAndEraseNeverFail) {
    auto store = makeStore();
    // Neither a record nor a folder exists yet, and both calls must accept that.
    store->remove("com.none");
    store->erase();
    store->setStyle("com.a", "casual");
    store->remove(" COM.A");
    EXPECT_TRUE(store->entries().empty());
    store->erase();
    EXPECT_FALSE(fileExists());
}

}  // namespace
}  // namespace dovra
