/*
 * Exercises a key-value settings store through two backends, one in memory and one in a JSON file,
 * and then the file backend alone. The parameterised fixture picks the backend from a bool, so
 * each TEST_P body runs against both and may rely only on their common interface. The file tests
 * work in a scratch folder and mostly follow one path: prepare or write a file, end or bypass the
 * object that wrote it, open another on the same path and compare. Opening a store already acts on
 * the disk, setting an unreadable file aside and removing stale temporaries, so leftovers have to
 * be in place before the constructor runs.
 */
#include "foundation/UserDefaults.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/JsonFileUserDefaults.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

using test::ScopedEnv;
using test::ScratchFolder;
using Strings = std::vector<std::string>;

// Equal kind and equal value, NaN equal to NaN, -0.0 apart from 0.0.
bool sameValue(const DefaultsValue& a, const DefaultsValue& b) {
    // The kinds are compared first because std::get below throws when the other variant holds
    // another kind. This also keeps integer 3 apart from double 3.0.
    if (a.index() != b.index()) {
        return false;
    }
    // Plain == is wrong for doubles here: it calls NaN unequal to itself and 0.0 equal to -0.0.
    // Hence the isnan pair and the signbit comparison.
    if (const double* x = std::get_if<double>(&a)) {
        double y = std::get<double>(b);
        return (std::isnan(*x) && std::isnan(y)) ||
               (*x == y && std::signbit(*x) == std::signbit(y));
    }
    return a == b;
}

// Values that a careless encoding would mix up: each key holds a different kind.
const std::vector<std::pair<std::string, DefaultsValue>>& trickyValues() {
    // Built once, at first use, so the loop that writes and the loop that reads back go over the
    // same entries. Several rows look alike on purpose: int.three, double.three and string.number
    // can all be printed as 3, and only a stored kind tells them apart.
    static const std::vector<std::pair<std::string, DefaultsValue>> values = {
        {"bool.true", true},
        {"bool.false", false},
        {"int.one", std::int64_t{1}},
        {"int.zero", std::int64_t{0}},
        {"int.three", std::int64_t{3}},
        {"int.min", std::numeric_limits<std::int64_t>::min()},
        {"int.max", std::numeric_limits<std::int64_t>::max()},
        {"double.three", 3.0},
        {"double.tenth", 0.1},
        {"double.negzero", -0.0},
        {"double.nan", std::numeric_limits<double>::quiet_NaN()},
        {"double.inf", -std::numeric_limits<double>::infinity()},
        {"string.base64ish", std::string("AQID")},
        {"string.number", std::string("3")},
        {"string.empty", std::string()},
        {"string.unicode", std::string("Grüße… 日本")},
        {"data.abc", Bytes{1, 2, 3}},
        {"data.empty", Bytes{}},
        {"data.zero", Bytes{0, 0xFF}},
        {"strings.two", Strings{"ja-JP", "en-US"}},
        {"strings.empty", Strings{}},
    };
    return values;
}

// The parameter chooses the backend: true for the JSON file, false for memory. The folder is a
// member of the fixture, so it outlives any store held by a test body.
class UserDefaultsKinds : public ::testing::TestWithParam<bool> {
protected:
    // The file name is fixed, which lets a test reopen the same file after dropping the store it
    // got from here.
    std::unique_ptr<UserDefaults> make() {
        if (GetParam()) {
            return std::make_unique<JsonFileUserDefaults>(folder_ / "defaults.json");
        }
        return std::make_unique<InMemoryUserDefaults>();
    }
    ScratchFolder folder_;
};

// One key takes a value of each kind in turn, so every set also has to replace the former kind
// completely. The only crossing allowed is from integer to double: integer 1 also answers
// doubleValue with 1.0, while double 3.0 gives no integer although it is whole.
TEST_P(UserDefaultsKinds, TypedGettersAnswerOnlyForTheirKind) {
    // The fields stand in the order in which the getters are checked below. Empty braces in a row
    // mean that the getter returns nullopt.
    struct Expect {
        std::optional<bool> b;
        std::optional<std::int64_t> i;
        std::optional<double> d;
        std::optional<std::string> s;
        std::optional<Bytes> data;
        std::optional<Strings> strings;
    };
    const std::vector<std::pair<DefaultsValue, Expect>> cases = {
        {true, {true, {}, {}, {}, {}, {}}},
        {std::int64_t{1}, {{}, 1, 1.0, {}, {}, {}}},
        {2.5, {{}, {}, 2.5, {}, {}, {}}},
        {3.0, {{}, {}, 3.0, {}, {}, {}}},
        {std::string("1"), {{}, {}, {}, "1", {}, {}}},
        {Bytes{'h', 'i'}, {{}, {}, {}, {}, Bytes{'h', 'i'}, {}}},
        {Strings{"a"}, {{}, {}, {}, {}, {}, Strings{"a"}}},
    };
    auto defaults = make();
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(n);
        const auto& [value, expect] = cases[n];
        defaults->set("k", value);
        EXPECT_EQ(defaults->boolValue("k"), expect.b);
        EXPECT_EQ(defaults->integerValue("k"), expect.i);
        EXPECT_EQ(defaults->doubleValue("k"), expect.d);
        EXPECT_EQ(defaults->stringValue("k"), expect.s);
        EXPECT_EQ(defaults->dataValue("k"), expect.data);
        EXPECT_EQ(defaults->stringArrayValue("k"), expect.strings);
    }
    // "k" was the only key used, so after this removal the store has to be empty, with no trace of
    // an earlier kind.
    defaults->remove("k");
    EXPECT_EQ(defaults->value("k"), std::nullopt);
    EXPECT_EQ(defaults->integerValue("k"), std::nullopt);
    EXPECT_TRUE(defaults->keys().empty());
}

// Traced: the first set of "a" is heard and writes "b", which is heard too. The repeated set is
// silent. Setting 1.0 is heard as "a", but the nested write finds "b" already at 2 and stays
// silent. Removing "b" is the fourth and last event, giving a, b, a, b.
TEST_P(UserDefaultsKinds, ObserverHearsEachChangeOnceAfterItAndMayUseTheDefaults) {
    auto defaults = make();
    std::vector<std::string> heard;
    std::vector<std::optional<DefaultsValue>> seen;
    std::thread::id observerThread;
    auto token = defaults->observe([&](const std::string& key) {
        heard.push_back(key);
        seen.push_back(defaults->value(key));  // must not deadlock, must see the change
        observerThread = std::this_thread::get_id();
        if (key == "a") {
            // Only "a" triggers this write, so the notification for "b" does not start another
            // round.
            defaults->set("b", std::int64_t{2});  // a write from inside an observer
        }
    });

    defaults->set("a", std::int64_t{1});
    defaults->set("a", std::int64_t{1});  // unchanged: nothing to tell
    defaults->set("a", 1.0);              // another kind is a change
    defaults->remove("missing");          // nothing removed: nothing to tell
    defaults->remove("b");

    // The vectors are filled without a lock and read right after the last call, so this relies on
    // each notification having been delivered before the write returns.
    EXPECT_EQ(heard, (Strings{"a", "b", "a", "b"}));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], DefaultsValue(std::int64_t{1}));
    EXPECT_EQ(seen[1], DefaultsValue(std::int64_t{2}));
    EXPECT_EQ(seen[2], DefaultsValue(1.0));
    EXPECT_EQ(seen[3], std::nullopt);
    // Notifications run on the thread that made the change, here the test's own.
    EXPECT_EQ(observerThread, std::this_thread::get_id());

    // Releasing the token ends the observation, so the later write of "c" leaves the count at 4.
    token.reset();
    defaults->set("c", true);
    EXPECT_EQ(heard.size(), 4u);
}

TEST_P(UserDefaultsKinds, ObservationOutlivingTheDefaultsIsHarmless) {
    auto defaults = make();
    auto token = defaults->observe([](const std::string&) {});
    // The store goes first and the token second, the reverse of the usual order. Releasing the
    // token therefore has to work without a living store.
    defaults.reset();
    token.reset();
    EXPECT_FALSE(token);
}

// Each of 6 threads writes 40 keys of its own and also fights over one shared key, so 6 * 40 + 1 =
// 241 keys must remain.
TEST_P(UserDefaultsKinds, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kKeysEach = 40;
    auto defaults = make();
    // Atomic because observers run on the writing threads and may run at the same time.
    std::atomic<int> notifications{0};
    auto token = defaults->observe([&](const std::string& key) {
        // Reads back inside the notification while other threads write, which would hang if the
        // store still held a non-recursive lock during the call.
        defaults->value(key);
        ++notifications;
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop goes on changing t while the
        // threads run.
        writers.emplace_back([&, t] {
            for (int k = 0; k < kKeysEach; ++k) {
                defaults->set("t" + std::to_string(t) + "." + std::to_string(k), std::int64_t{k});
                // With k below 40, t * 1000 + k is different for every write, so thread 2 at k = 5
                // stores 2005 and no other write does.
                defaults->set("shared", std::int64_t{t * 1000 + k});
            }
        });
    }
    // All writers are joined before anything is counted, otherwise the checks would race with the
    // last writes.
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(defaults->keys().size(), std::size_t{kThreads * kKeysEach + 1});
    // A lower bound: each of the 240 own keys is new and the shared key changes at least once. How
    // many more shared changes are heard is left open.
    EXPECT_GE(notifications.load(), kThreads * kKeysEach + 1);

    if (GetParam()) {
        // The value in memory is taken before the store is destroyed, to be compared with what a
        // second object reads from disk.
        auto before = defaults->value("shared");
        defaults.reset();
        JsonFileUserDefaults reopened(folder_ / "defaults.json");
        EXPECT_EQ(reopened.keys().size(), std::size_t{kThreads * kKeysEach + 1});
        for (int t = 0; t < kThreads; ++t) {
            for (int k = 0; k < kKeysEach; ++k) {
                EXPECT_EQ(reopened.integerValue("t" + std::to_string(t) + "." + std::to_string(k)),
                          k);
            }
        }
        EXPECT_EQ(reopened.value("shared"), before);  // the last write in memory is the one on disk
    }
}

// Runs the suite for both parameters and turns the bool into a readable suffix, so a failure names
// the backend.
INSTANTIATE_TEST_SUITE_P(Backends, UserDefaultsKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "JsonFile" : "InMemory"; });

// The test never creates the DovraVoice folder itself, so the first write also has to make the
// missing parent.
TEST(JsonFileUserDefaultsTest, KindsSurviveAFileRoundTrip) {
    ScratchFolder folder;
    auto file = folder / "DovraVoice" / "defaults.json";
    {
        // The inner scope ends this object before the file is looked at, so the later reads can
        // only come from disk.
        JsonFileUserDefaults defaults(file);
        for (const auto& [key, value] : trickyValues()) {
            defaults.set(key, value);
        }
    }
    // Octal modes: the file may be read and written by its owner alone, and the new folder entered
    // by its owner alone.
    EXPECT_EQ(ScratchFolder::mode(file), 0600u);
    EXPECT_EQ(ScratchFolder::mode(file.parent_path()), 0700u);

    JsonFileUserDefaults reopened(file);
    EXPECT_EQ(reopened.keys().size(), trickyValues().size());
    for (const auto& [key, value] : trickyValues()) {
        SCOPED_TRACE(key);
        auto read = reopened.value(key);
        // Stops the test before the empty optional would be dereferenced below.
        ASSERT_TRUE(read.has_value());
        // Uses sameValue instead of ==, which would fail on the NaN row and miss a lost sign on
        // negative zero.
        EXPECT_TRUE(sameValue(*read, value)) << "kind " << read->index() << " vs " << value.index();
    }
    EXPECT_EQ(reopened.setAsidePath(), std::nullopt);
}

// A valid settings file of exactly `bytes` bytes: one string entry padded to size.
std::string settingsFileOfSize(std::size_t bytes) {
    // Head and tail take 26 and 3 bytes, so a request for 100 bytes gets 71 bytes of padding. The
    // size has to be at least 29: below that the unsigned subtraction wraps and the string
    // constructor throws.
    const std::string head = R"({"pad":{"t":"string","v":")";
    const std::string tail = "\"}}";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// Whatever the reason a file can't be loaded, the store opens empty, moves the original to a new
// name in the same folder and reports that path. Nothing is thrown and nothing of the user's is
// lost.
TEST(JsonFileUserDefaultsTest, UnreadableFileIsKeptAsideAndNeverOverwritten) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: a folder sits in the file's place
    };
    const Case cases[] = {
        {"not JSON", "{\"a\": {\"t\": \"int\", "},
        {"empty", ""},
        {"array", "[1, 2, 3]"},
        {"binary", "\x89PNG\r\n\x1a\n"},
        {"folder", std::nullopt},
        // Valid JSON, but an entry nested so deep that keeping it (it is written back as found)
        // would overflow the stack.
        {"entry nested 60,000 deep", R"({"kept":{"t":"int","v":1},"deep":{"t":"future","v":)" +
                                         std::string(60'000, '[') + std::string(60'000, ']') +
                                         "}}"},
        // Valid JSON past the size bound: 50 MB took 5 s and 1 GB to load.
        {"one byte over the size bound",
         settingsFileOfSize(JsonFileUserDefaults::kMaxFileBytes + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so a file set aside by one case can't satisfy the checks
        // of another.
        ScratchFolder folder;
        auto file = folder / "defaults.json";
        if (c.content) {
            ScratchFolder::write(file, *c.content);
        } else {
            std::filesystem::create_directory(file);
        }

        JsonFileUserDefaults defaults(file);
        EXPECT_TRUE(defaults.keys().empty());
        auto aside = defaults.setAsidePath();
        // An assertion, because the lines after it dereference the path.
        ASSERT_TRUE(aside.has_value());
        EXPECT_EQ(aside->parent_path(), folder.path());
        EXPECT_TRUE(aside->filename().string().starts_with("defaults.json.corrupt-")) << *aside;
        if (c.content) {
            // Compared inside EXPECT_TRUE so that a mismatch does not print both contents, which
            // in the last case exceed the size bound.
            EXPECT_TRUE(ScratchFolder::read(*aside) == *c.content);
        } else {
            EXPECT_TRUE(std::filesystem::is_directory(*aside));
        }

        defaults.set("fresh", true);
        // A second object on the same path proves that the write reached a new file under the
        // original name. The check after it shows that the write left the copy set aside alone.
        EXPECT_EQ(JsonFileUserDefaults(file).boolValue("fresh"), true);
        if (c.content) {
            EXPECT_TRUE(ScratchFolder::read(*aside) == *c.content);
        }
    }
}

// The bound is inclusive. Together with the case above that is one byte longer, this fixes the
// limit exactly.
TEST(JsonFileUserDefaultsTest, AFileAtTheSizeBoundIsRead) {
    ScratchFolder folder;
    auto file = folder / "defaults.json";
    ScratchFolder::write(file, settingsFileOfSize(JsonFileUserDefaults::kMaxFileBytes));
    JsonFileUserDefaults defaults(file);
    EXPECT_EQ(defaults.setAsidePath(), std::nullopt);
    EXPECT_EQ(defaults.keys(), Strings{"pad"});
}

TEST(JsonFileUserDefaultsTest, AChangeThatWouldPassTheSizeBoundIsRefusedAndLosesNothing) {
    ScratchFolder folder;
    auto file = folder / "defaults.json";
    const std::string nineMegabytes(9 * 1024 * 1024, 'x');
    {
        JsonFileUserDefaults defaults(file);
        defaults.set("kept", std::int64_t{3});
        defaults.set("replaced", std::string("small"));
        // One key is new and the other already holds a value, so a refusal must neither leave a
        // half-added entry nor drop the old one.
        for (const char* key : {"fresh", "replaced"}) {
            SCOPED_TRACE(key);
            try {
                defaults.set(key, nineMegabytes);
                // Reached only if set returns normally. It records the failure without ending the
                // loop, so the second key is still tried.
                ADD_FAILURE() << "a 9 MB value was taken";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code(), std::errc::file_too_large);
            }
        }
        // The refused change must not show in memory either, and the reopened object below checks
        // the same for the disk.
        EXPECT_EQ(defaults.stringValue("replaced"), "small");
        EXPECT_FALSE(defaults.value("fresh").has_value());
        // What still fits is taken after a refusal.
        defaults.set("after", true);
    }
    JsonFileUserDefaults reopened(file);
    EXPECT_EQ(reopened.setAsidePath(), std::nullopt);
    // The order is alphabetical, not that of writing: "after" was set last but is listed first.
    EXPECT_EQ(reopened.keys(), (Strings{"after", "kept", "replaced"}));
    EXPECT_EQ(reopened.integerValue("kept"), 3);
    EXPECT_EQ(reopened.stringValue("replaced"), "small");
}

// Three entries can't be shown: an unknown kind, a string tagged as int, and 18446744073709551615,
// which is above the int64 maximum of 9223372036854775807. In wholeDouble the tag decides, so the
// JSON integer 3 is read as 3.0.
TEST(JsonFileUserDefaultsTest, EntriesOfUnknownKindAreKeptButNotShown) {
    ScratchFolder folder;
    auto file = folder / "defaults.json";
    ScratchFolder::write(file, R"({
        "future": {"t": "dictionary", "v": {"x": 1}},
        "mistyped": {"t": "int", "v": "three"},
        "huge": {"t": "int", "v": 18446744073709551615},
        "known": {"t": "int", "v": 7},
        "wholeDouble": {"t": "double", "v": 3}
    })");
    JsonFileUserDefaults defaults(file);
    EXPECT_EQ(defaults.keys(), (Strings{"known", "wholeDouble"}));
    EXPECT_EQ(defaults.value("wholeDouble"), DefaultsValue(3.0));
    EXPECT_EQ(defaults.value("future"), std::nullopt);

    defaults.set("added", std::string("x"));
    // Writing to a hidden key replaces its hidden entry, which is why "three" has to be gone from
    // the file while the other two hidden entries stay.
    defaults.set("mistyped", std::int64_t{3});
    std::string written = ScratchFolder::read(file);
    EXPECT_NE(written.find("dictionary"), std::string::npos) << written;
    // Searches for the exact digits, since a detour through double would round the number and
    // alter the user's entry.
    EXPECT_NE(written.find("18446744073709551615"), std::string::npos) << written;
    EXPECT_EQ(written.find("three"), std::string::npos) << written;
    EXPECT_EQ(JsonFileUserDefaults(file).integerValue("mistyped"), 3);
    // Single entries that are not understood don't make the whole file count as unreadable.
    EXPECT_FALSE(defaults.setAsidePath().has_value());
}

// Two separate objects on one file would each write their own view of it and drop the other's
// keys. shared avoids that by handing out one object per file, however the path is spelled.
TEST(JsonFileUserDefaultsTest, PartsWritingThroughTheSharedObjectKeepEveryKey) {
    ScratchFolder folder;
    std::filesystem::create_directories(folder / "config" / "DovraVoice");
    // Gives the folder a second name, so that the paths below can only be matched by resolving the
    // link as well as the "." and ".." parts.
    std::filesystem::create_directory_symlink(folder / "config", folder / "linked");
    const auto file = folder / "config" / "DovraVoice" / "defaults.json";
    {
        // Two parts of the program, each asking for the file in its own spelling.
        auto first = JsonFileUserDefaults::shared(file);
        auto second = JsonFileUserDefaults::shared(folder / "linked" / "." / "DovraVoice" / ".." /
                                                   "DovraVoice" / "defaults.json");
        ASSERT_EQ(first.get(), second.get());
        std::vector<std::string> heardBySecond;
        auto token = second->observe([&](const std::string& key) { heardBySecond.push_back(key); });
        for (int n = 0; n < 3; ++n) {
            first->set("first." + std::to_string(n), std::int64_t{n});
            second->set("second." + std::to_string(n), std::to_string(n));
        }
        // Removes through one handle a key written through the other. The observer hears 3 + 3
        // writes and this removal, 7 in all.
        first->remove("second.1");
        EXPECT_EQ(heardBySecond.size(), 7u);
        // One part lets go; the other writes on, through the same object.
        token.reset();
        second.reset();
        first->set("first.after", true);
        // Asking again while one holder remains has to return the living object, not a new one.
        EXPECT_EQ(JsonFileUserDefaults::shared(file).get(), first.get());
    }
    // Every key reached the file: a fresh start reads them all.
    EXPECT_EQ(JsonFileUserDefaults(file).keys(),
              (Strings{"first.0", "first.1", "first.2", "first.after", "second.0", "second.2"}));

    // Once nobody holds it, the next open reads the file afresh.
    ScratchFolder::write(file, R"({"changed":{"t":"bool","v":true}})");
    // The file was replaced behind the store's back, so seeing only "changed" proves that shared
    // did not keep the released object alive.
    EXPECT_EQ(JsonFileUserDefaults::shared(file)->keys(), Strings{"changed"});
}

// Opening cleans up only files that match the store's own temporary pattern for this very file and
// are older than the stale age. Failing either test keeps the file.
TEST(JsonFileUserDefaultsTest, OpeningRemovesOnlyOurOwnStaleTemporaries) {
    ScratchFolder folder;
    const auto file = folder / "defaults.json";
    ScratchFolder::write(file, R"({"kept":{"t":"int","v":7}})");
    const auto now = std::filesystem::file_time_type::clock::now();
    // One minute beyond the limit, so these files are clearly stale however long the test takes.
    const auto old = now - JsonFileUserDefaults::kStaleTemporaryAge - std::chrono::minutes(1);
    struct Leftover {
        std::string name;
        std::filesystem::file_time_type changed;
        bool removed;
    };
    // Each kept row breaks one condition: too young, another base name, no leading dot, five
    // characters after the dash where the first row has six, or an extra ending.
    const Leftover leftovers[] = {
        {".defaults.json.tmp-a1B2c3", old, true},       // an interrupted write of ours
        {".defaults.json.tmp-Zz09Yy", now, false},      // may be a write under way
        {".other.json.tmp-a1B2c3", old, false},         // another file's
        {"defaults.json.tmp-a1B2c3", old, false},       // not a name we give
        {".defaults.json.tmp-a1B2c", old, false},       // nor this
        {".defaults.json.tmp-a1B2c3.bak", old, false},  // nor this
        {"notes.txt", old, false},
    };
    for (const Leftover& leftover : leftovers) {
        ScratchFolder::write(folder / leftover.name, "partial");
        // The time is set after writing, because writing would set it back to the present.
        std::filesystem::last_write_time(folder / leftover.name, leftover.changed);
    }

    JsonFileUserDefaults defaults(file);
    EXPECT_EQ(defaults.integerValue("kept"), 7);
    for (const Leftover& leftover : leftovers) {
        EXPECT_EQ(std::filesystem::exists(folder / leftover.name), !leftover.removed)
            << leftover.name;
    }
}

TEST(JsonFileUserDefaultsTest, DefaultPathFollowsXdgConfigHome) {
    {
        // The block ends this setting before the fallback cases start.
        ScopedEnv config("XDG_CONFIG_HOME", "/somewhere/config");
        EXPECT_EQ(JsonFileUserDefaults::defaultPath(),
                  "/somewhere/config/DovraVoice/defaults.json");
    }
    // HOME is fixed so that the expected path does not depend on the machine running the test.
    ScopedEnv home("HOME", "/home/someone");
    // A null, an empty and a relative value all lead to .config under HOME. The cast gives the
    // list a single element type, without which it would not compile.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        ScopedEnv config("XDG_CONFIG_HOME", unusable);
        EXPECT_EQ(JsonFileUserDefaults::defaultPath(),
                  "/home/someone/.config/DovraVoice/defaults.json");
    }
}

}  // namespace
}  // namespace dovra
