/*
 * Tests the parts that decide whether speech input may run offline: matching language tags, stored
 * settings, model readiness, the route and its messages, and connectivity. Settings live in a
 * key-value store that readiness also writes, one ready flag per language, and the tests read
 * those keys directly to see what was recorded. Overlapping readiness checks are told apart by a
 * generation number, so a late result cannot overwrite a newer one. Races are staged with a probe
 * that blocks until it is answered, and connectivity waits run on a fake clock.
 */
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/JsonFileUserDefaults.hpp"
#include "foundation/Localization.hpp"
#include "platform/PathMonitor.hpp"
#include "recognition/OfflineConnectivity.hpp"
#include "recognition/OfflineInput.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "recognition/OfflineLanguageMatch.hpp"
#include "recognition/OfflineReadiness.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// --- language matching ---------------------------------------------------------------------

class CanonicalTag : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(CanonicalTag, ReducesToOneForm) {
    EXPECT_EQ(OfflineLanguageMatch::canonical(GetParam().first), GetParam().second);
}

// The canonical form trims blanks, turns underscores into hyphens and sets case by part: language
// lower, script capitalised, region upper. Whatever follows "@" is dropped, as is a "-u-"
// extension, and empty parts vanish, so "en--us" becomes "en-US".
INSTANTIATE_TEST_SUITE_P(
    Tags, CanonicalTag,
    ::testing::Values(std::pair<std::string, std::string>{" ja_JP ", "ja-JP"},
                      std::pair<std::string, std::string>{"zh-hans-cn", "zh-Hans-CN"},
                      std::pair<std::string, std::string>{"EN-us@calendar=gregorian", "en-US"},
                      std::pair<std::string, std::string>{"es-419", "es-419"},
                      std::pair<std::string, std::string>{"en-US-u-ca-gregory", "en-US"},
                      std::pair<std::string, std::string>{"en--us", "en-US"},
                      std::pair<std::string, std::string>{"", ""}));

struct MatchCase {
    std::string language;
    // Order matters: among identifiers with equal canonical forms the first one wins.
    std::vector<std::string> identifiers;
    // The chosen identifier in its original spelling, not the canonical one.
    std::optional<std::string> expected;
};

class LanguageMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(LanguageMatch, PicksTheIdentifierThatServesTheLanguage) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(OfflineLanguageMatch::match(c.language, c.identifiers), c.expected);
}

// Aliases bridge "zh-CN" to its Hans forms and "zh-TW" to its Hant forms, "cmn" included. Apart
// from them the whole tag must agree: "en-US" takes neither "en" nor "en_GB", and "ja" does not
// take "ja_JP". A blank language matches a blank identifier, since both reduce to the empty form.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanguageMatch,
    ::testing::Values(MatchCase{"zh-CN", {"en_US", "zh_Hans_CN"}, "zh_Hans_CN"},
                      MatchCase{"zh-CN", {"cmn-Hans-CN"}, "cmn-Hans-CN"},
                      MatchCase{"zh-TW", {"zh-Hant-TW", "cmn-Hant-TW"}, "zh-Hant-TW"},
                      MatchCase{"zh-TW", {"cmn-Hant-TW"}, "cmn-Hant-TW"},
                      // The language's own code wins over an alias wherever it stands.
                      MatchCase{"zh-CN", {"zh-Hans-CN", "zh_CN"}, "zh_CN"},
                      MatchCase{"en-US", {"en_GB", "en", "en_US"}, "en_US"},
                      MatchCase{"en-US", {"en_GB", "en"}, std::nullopt},
                      MatchCase{"ja", {"ja_JP"}, std::nullopt},
                      MatchCase{"ja", {"ja_JP", "JA"}, "JA"},
                      // The first of equal forms, unchanged.
                      MatchCase{"en-US", {"en-us", "en_US"}, "en-us"},
                      MatchCase{"", {"en_US", "  "}, "  "},
                      MatchCase{"zh-HK", {"zh-Hant-TW"}, std::nullopt}));

// Aliases are looked up for the first argument only, so "zh-CN" accepts "zh-Hans-CN" but not the
// reverse. Unlike match(), two empty tags are not the same language here.
TEST(OfflineLanguageMatch, SameLanguageIsOneSidedAndFalseForEmpty) {
    EXPECT_TRUE(OfflineLanguageMatch::sameLanguage("zh-CN", "zh-Hans-CN"));
    EXPECT_FALSE(OfflineLanguageMatch::sameLanguage("zh-Hans-CN", "zh-CN"));
    EXPECT_TRUE(OfflineLanguageMatch::sameLanguage("en-US", "en_us"));
    EXPECT_FALSE(OfflineLanguageMatch::sameLanguage("", ""));
    EXPECT_FALSE(OfflineLanguageMatch::sameLanguage("en-US", ""));
}

// --- settings --------------------------------------------------------------------------------

class OfflineSettingsTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    OfflineInputSettings settings{defaults};
};

TEST_F(OfflineSettingsTest, StoredLanguageCountsOnlyWhileItIsACandidate) {
    defaults->set("offlineInput.language", std::string("fr-FR"));
    // The stored "fr-FR" is not offered, so the first candidate is taken and also written back,
    // which makes this read change the store.
    EXPECT_EQ(settings.language({"ja-JP", "en-US"}), "ja-JP");
    EXPECT_EQ(defaults->stringValue("offlineInput.language"), "ja-JP");
    // The stored choice now wins over the first candidate.
    EXPECT_EQ(settings.language({"en-US", "ja-JP"}), "ja-JP");
    // Without candidates there is no language, and the stored choice stays for later.
    EXPECT_EQ(settings.language({}), std::nullopt);
    EXPECT_EQ(defaults->stringValue("offlineInput.language"), "ja-JP");
}

TEST_F(OfflineSettingsTest, OnlyCandidatesCanBeChosen) {
    EXPECT_FALSE(settings.setLanguage("fr-FR", {"ja-JP", "en-US"}));
    // A refused choice writes nothing.
    EXPECT_FALSE(defaults->value("offlineInput.language"));
    EXPECT_TRUE(settings.setLanguage("en-US", {"ja-JP", "en-US"}));
    EXPECT_EQ(defaults->stringValue("offlineInput.language"), "en-US");
    EXPECT_TRUE(OfflineInputSettings::hasLanguageChoice({"ja-JP", "en-US"}));
    // A choice needs two different supported languages; the duplicate and the unknown tag leave
    // just one here.
    EXPECT_FALSE(OfflineInputSettings::hasLanguageChoice({"ja-JP", "ja-JP", "xx-YY"}));
}

TEST_F(OfflineSettingsTest, SwitchAndReadyFlagsAreOffUntilSet) {
    EXPECT_FALSE(settings.enabled());
    settings.setEnabled(true);
    EXPECT_EQ(defaults->boolValue("offlineInput.enabled"), true);
    EXPECT_FALSE(settings.isMarkedReady("en-US"));
    defaults->set("offlineInput.ready.en-US", true);
    defaults->set("offlineInput.ready.xx-YY", true);
    EXPECT_TRUE(settings.isMarkedReady("en-US"));
    // A stored true does not count for a language that is not supported.
    EXPECT_FALSE(settings.isMarkedReady("xx-YY"));
}

// --- readiness -------------------------------------------------------------------------------

TEST(OfflineReadiness, EnglishIsReadyAndJapaneseUnsupportedFromTheInstalledModels) {
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    // With no probe passed in, the check uses the default one, so the result depends on the models
    // installed where the test runs.
    OfflineReadiness readiness{OfflineInputSettings(defaults)};
    EXPECT_EQ(readiness.check("en-US"), OfflineModelState::ready);
    EXPECT_EQ(readiness.check("ja-JP"), OfflineModelState::unsupported);
    EXPECT_EQ(defaults->boolValue("offlineInput.ready.en-US"), true);
    EXPECT_EQ(defaults->boolValue("offlineInput.ready.ja-JP"), false);
    EXPECT_EQ(readiness.check("xx-YY"), OfflineModelState::unsupported);
    // An unknown language leaves no flag at all, while the unsupported "ja-JP" gets an explicit
    // false.
    EXPECT_FALSE(defaults->value("offlineInput.ready.xx-YY"));
}

// A probe that holds each call until the test lets it answer.
class GatedProbe {
public:
    OfflineModelState operator()(const std::string&) {
        std::unique_lock guard(lock_);
        // The number is taken under the lock and ties this call to the answer of the same index,
        // whichever thread wakes first.
        const int call = started_++;
        changed_.notify_all();
        // An answer queued before the call also satisfies this, so a test on a single thread can
        // answer first and call afterwards.
        changed_.wait(guard, [&] { return answers_.size() > static_cast<std::size_t>(call); });
        return answers_[static_cast<std::size_t>(call)];
    }
    void waitForCalls(int count) {
        std::unique_lock guard(lock_);
        // The cap keeps a check that never reaches the probe from blocking the test here for good.
        changed_.wait_for(guard, 30s, [&] { return started_ >= count; });
    }
    void answer(OfflineModelState state) {
        std::lock_guard guard(lock_);
        answers_.push_back(state);
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int started_ = 0;
    std::vector<OfflineModelState> answers_;
};

class ReadinessRaceTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<GatedProbe> probe = std::make_shared<GatedProbe>();
    // The second argument is the probe and the third does the preparing, which here succeeds at
    // once. The probe is captured as a shared pointer of its own.
    OfflineReadiness readiness{OfflineInputSettings(defaults),
                               [p = probe](const std::string& l) { return (*p)(l); },
                               [](const std::string&) { return OfflineModelState::ready; }};
};

TEST_F(ReadinessRaceTest, OfTwoOverlappingChecksOnlyTheLaterCounts) {
    auto first = std::async(std::launch::async, [&] { return readiness.check("en-US"); });
    // Starting the second check only after the first has reached the probe fixes which one is
    // older and which answer each gets.
    probe->waitForCalls(1);
    auto second = std::async(std::launch::async, [&] { return readiness.check("en-US"); });
    probe->waitForCalls(2);
    probe->answer(OfflineModelState::ready);    // the first check's probe
    probe->answer(OfflineModelState::missing);  // the second's
    // The older check gives nothing although its probe said ready, and the flag follows the later
    // one.
    EXPECT_EQ(first.get(), std::nullopt);
    EXPECT_EQ(second.get(), OfflineModelState::missing);
    EXPECT_EQ(defaults->boolValue("offlineInput.ready.en-US"), false);
}

TEST_F(ReadinessRaceTest, InvalidationDuringACheckWins) {
    defaults->set("offlineInput.ready.en-US", true);
    auto check = std::async(std::launch::async, [&] { return readiness.check("en-US"); });
    probe->waitForCalls(1);
    // Makes the running check outdated and turns the stored flag off; the ready that arrives
    // afterwards is neither returned nor recorded.
    readiness.invalidate("en-US");
    probe->answer(OfflineModelState::ready);
    EXPECT_EQ(check.get(), std::nullopt);
    EXPECT_EQ(defaults->boolValue("offlineInput.ready.en-US"), false);
}

TEST_F(ReadinessRaceTest, PreparingAMissingModelNeedsTheNetwork) {
    defaults->set("offlineInput.ready.en-US", true);
    // Queued ahead because prepare() runs on this thread and would otherwise block in the probe.
    probe->answer(OfflineModelState::missing);
    EXPECT_EQ(readiness.prepare("en-US", false), OfflineModelState::needsOnline);
    // Offline, the missing model is reported as needsOnline and the earlier flag is left alone.
    EXPECT_EQ(defaults->boolValue("offlineInput.ready.en-US"), true);
    probe->answer(OfflineModelState::missing);
    EXPECT_EQ(readiness.prepare("en-US", true), OfflineModelState::ready);
    EXPECT_EQ(defaults->boolValue("offlineInput.ready.en-US"), true);
}

TEST_F(ReadinessRaceTest, RecordWritesTheFlagTheStateImplies) {
    // The second value is the flag expected in the store; nullopt means the state says nothing
    // about the model and must leave the flag unwritten.
    const std::vector<std::pair<OfflineModelState, std::optional<bool>>> table = {
        {OfflineModelState::ready, true},
        {OfflineModelState::missing, false},
        {OfflineModelState::unsupported, false},
        {OfflineModelState::downloading, false},
        {OfflineModelState::failed, false},
        {OfflineModelState::checking, std::nullopt},
        {OfflineModelState::needsOnline, std::nullopt}};
    for (const auto& [state, flag] : table) {
        // Clears the flag of the previous row, which would otherwise hide whether this state wrote
        // one.
        defaults->remove("offlineInput.ready.ja-JP");
        const int generation = readiness.nextGeneration("ja-JP");
        // An outdated generation is refused and writes nothing, whatever the state.
        EXPECT_FALSE(readiness.record("ja-JP", generation - 1, state));
        EXPECT_FALSE(defaults->value("offlineInput.ready.ja-JP"));
        // True means the generation was current, not that a flag was written: checking and
        // needsOnline also return true.
        EXPECT_TRUE(readiness.record("ja-JP", generation, state));
        EXPECT_EQ(defaults->boolValue("offlineInput.ready.ja-JP"), flag) << toString(state);
    }
}

TEST(OfflineReadiness, SharesTheUsersSettingsWithTheRestOfTheProgram) {
    test::ScratchFolder config;
    // Must be set before forUser() and shared() are called, so that both settle on the file in the
    // scratch folder.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
    const auto file = config / "DovraVoice" / "defaults.json";
    // Another part of the program reaches the same file first, the readiness after it.
    auto settings = JsonFileUserDefaults::forUser();
    settings->set("dovraAppearance", std::string("dark"));
    OfflineReadiness& readiness = OfflineReadiness::shared();
    // The same object, not just the same path: two instances could each save their own view and
    // lose the other's keys.
    ASSERT_EQ(readiness.settings().defaults().get(), settings.get());

    ASSERT_TRUE(
        readiness.record("en-US", readiness.nextGeneration("en-US"), OfflineModelState::ready));
    OfflineInputSettings(readiness.settings().defaults()).setEnabled(true);
    settings->set("later", true);

    // Every key of both parts reached the file.
    JsonFileUserDefaults onDisk(file);
    // Read through a new instance, so the keys come from the file and not from the shared object's
    // memory.
    EXPECT_EQ(onDisk.keys(),
              (std::vector<std::string>{"dovraAppearance", "later", "offlineInput.enabled",
                                        "offlineInput.ready.en-US"}));
}

// --- route and words -------------------------------------------------------------------------

struct RouteCase {
    // The fields stand in the order of route()'s arguments. Most are plain bools, so a swapped
    // pair would still compile and test the wrong thing.
    bool enabled, instruction, online, supported;
    std::optional<std::string> language;
    bool ready, permitted;
    OfflineRoute expected;
};

class OfflineRouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(OfflineRouteTable, Decides) {
    const RouteCase& c = GetParam();
    EXPECT_EQ(OfflineInput::route(c.enabled, c.instruction, c.online, c.supported, c.language,
                                  c.ready, c.permitted),
              c.expected);
}

// The rows fix the order of the decisions. Switched off, an instruction or being online each lead
// to the cloud; after that come support, language, model and permission. The last row lacks both
// model and permission and reports the model, so that is checked first. "xx-YY" is blocked as a
// language even with ready set.
INSTANTIATE_TEST_SUITE_P(
    Cases, OfflineRouteTable,
    ::testing::Values(
        RouteCase{false, false, false, true, "en-US", true, true, OfflineRoute::cloud()},
        RouteCase{true, true, false, true, "en-US", true, true, OfflineRoute::cloud()},
        RouteCase{true, false, true, true, "en-US", true, true, OfflineRoute::cloud()},
        RouteCase{true, false, false, false, "en-US", true, true,
                  OfflineRoute::blocked(OfflineBlockReason::unsupported)},
        RouteCase{true, false, false, true, std::nullopt, true, true,
                  OfflineRoute::blocked(OfflineBlockReason::language)},
        RouteCase{true, false, false, true, "xx-YY", true, true,
                  OfflineRoute::blocked(OfflineBlockReason::language)},
        RouteCase{true, false, false, true, "en-US", true, true, OfflineRoute::offline("en-US")},
        RouteCase{true, false, false, true, "en-US", true, false,
                  OfflineRoute::blocked(OfflineBlockReason::permission)},
        RouteCase{true, false, false, true, "en-US", false, false,
                  OfflineRoute::blocked(OfflineBlockReason::model)}));

TEST(OfflineInput, BlockMessagesComeFromTheKitTable) {
    const std::string pattern = l10n::text("offline.err.model", l10n::kKitTable);
    // If the lookup merely echoed the key, the comparison below could pass without a real message.
    ASSERT_NE(pattern, "offline.err.model");
    // Without a language the placeholder is filled with an empty string.
    EXPECT_EQ(OfflineInput::blockMessage(OfflineBlockReason::model, std::nullopt),
              l10n::format(pattern, {std::string()}));
    EXPECT_NE(OfflineInput::blockMessage(OfflineBlockReason::model, "ja-JP")
                  .find(OfflineInput::languageName("ja-JP")),
              std::string::npos);
    for (auto reason : {OfflineBlockReason::unsupported, OfflineBlockReason::language,
                        OfflineBlockReason::permission}) {
        const std::string key = "offline.err." + std::string(toString(reason));
        // These reasons do not name the language, so the message is the plain table text even
        // though one is passed.
        EXPECT_EQ(OfflineInput::blockMessage(reason, "en-US"), l10n::text(key, l10n::kKitTable));
        EXPECT_NE(OfflineInput::blockMessage(reason, "en-US"), key);
    }
    // A tag without a known name is shown as it is.
    EXPECT_EQ(OfflineInput::languageName("qq-ZZ"), "qq-ZZ");
}

// --- connectivity ----------------------------------------------------------------------------

class ScriptedMonitor final : public PathMonitor {
public:
    // The first value is reported from within start(), or nothing when it is nullopt. If keep is
    // set, it receives the callback, so a test can send later reports itself.
    explicit ScriptedMonitor(std::optional<bool> first, Update* keep = nullptr)
        : first_(first), keep_(keep) {}
    void start(Update update) override {
        if (first_) update(*first_);
        // Moves the callback away, so it has to come after the call above.
        if (keep_) *keep_ = std::move(update);
    }

private:
    std::optional<bool> first_;
    // Not owned; it points at a variable of the test that has to be alive when start() runs.
    Update* keep_;
};

TEST(OfflineConnectivity, WithoutAReportWaitsTheWholeWaitInTwentyMillisecondSteps) {
    auto clock = std::make_shared<FakeClock>();
    // Counts how many monitors the factory makes.
    int made = 0;
    OfflineConnectivity connectivity(
        [&made] {
            ++made;
            return std::make_unique<ScriptedMonitor>(std::nullopt);
        },
        clock);
    auto answer = std::async(std::launch::async, [&] { return connectivity.isOnline(0.3); });
    int steps = 0;
    while (answer.wait_for(0s) != std::future_status::ready) {
        if (clock->waitForWaiters(1, 50ms)) {
            clock->advance(20ms);
            ++steps;
        }
        // Ends the test if the wait never gives up, instead of looping for ever.
        ASSERT_LT(steps, 100);
    }
    EXPECT_EQ(answer.get(), std::nullopt);
    // 0.3 seconds in steps of 20 ms makes 15.
    EXPECT_EQ(steps, 15);
    // isOnline() has already started the monitor, so this must not make a second one.
    connectivity.start();
    EXPECT_EQ(made, 1);
}

TEST(OfflineConnectivity, FollowsEveryReportOnceOneCame) {
    // Declared before the connectivity object and so destroyed after it.
    PathMonitor::Update report;
    OfflineConnectivity connectivity(
        [&report] { return std::make_unique<ScriptedMonitor>(false, &report); },
        std::make_shared<FakeClock>());
    // Asking what is known does not start the monitor, so its scripted false has not arrived yet.
    EXPECT_EQ(connectivity.known(), std::nullopt);
    // The report comes during the start, so no wait is needed; this clock is never advanced, and a
    // wait on it would not end.
    EXPECT_EQ(connectivity.isOnline(0.3), false);
    report(true);
    EXPECT_EQ(connectivity.isOnline(0.3), true);
    EXPECT_EQ(connectivity.known(), true);
}

}  // namespace
}  // namespace dovra
