/*
 * Checks a history store that keeps dictated entries as one sealed JSON array on disk, from the
 * encoding of single entries up to writes racing with change reports. The fixture gives a test a
 * scratch account folder and a random key, and both the store and the tests' own raw reads and
 * writes go through that same key and path. Tests usually plant or damage the file, drive the
 * store, then compare three views: the store's entries, the record on disk and the changes
 * reported to the callback. A second store built on the same folder stands for a restart. The
 * full-disk test swaps the scratch folder for a tiny mount, and the last test holds a report open
 * on a second thread to fix the order of events.
 */
#include "stores/HistoryStore.hpp"

#include "foundation/Uuid.hpp"
#include "platform/APIError.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/HistoryStoreError.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace dovra {
namespace {

using test::ScratchFolder;
using ::testing::ElementsAre;
using namespace std::string_literals;

using Change = std::pair<std::string, bool>;

// Runs `body` on a thread of its own that sees a fresh tmpfs (mounted with `options`) at
// `mountPoint`, in a mount namespace of that thread alone: nothing else sees the mount, and it
// goes with the thread even when the test dies half-way. Needs CAP_SYS_ADMIN (root). Returns
// why it could not mount, or nothing.
std::optional<std::string> onSmallTmpfs(const std::filesystem::path& mountPoint,
                                        const char* options, const std::function<void()>& body) {
    std::optional<std::string> problem;
    std::thread worker([&] {
        // Reads errno, so it has to be called straight after the failing system call. It returns
        // nothing, which lets a caller write `return refused(...)` to leave the thread function in
        // one statement.
        auto refused = [&](const char* step) {
            problem = std::string(step) + ": " + std::generic_category().message(errno);
        };
        // On Linux this detaches only the calling thread's mount namespace, which is why the work
        // gets a thread of its own: the test's main thread keeps the old view of the file system.
        if (::unshare(CLONE_NEWNS) != 0) return refused("cannot make a mount namespace");
        // Private, so the mount below never travels back to the namespace the test came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return refused("cannot make the mounts private");
        }
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
            return refused("cannot mount a tmpfs");
        }
        // A failed ASSERT inside `body` returns from `body` alone, so the unmount after it still
        // runs. An exception must not escape `body`, because one leaving a std::thread function
        // ends the whole process.
        body();
        ::umount2(mountPoint.c_str(), MNT_DETACH);
    });
    // The join is what makes `problem`, and whatever `body` captured by reference, readable here
    // without a lock.
    worker.join();
    return problem;
}

// Writes to a new file in `folder` until the file system is full.
void fillUp(const std::filesystem::path& file) {
    // O_EXCL makes the call fail if the file exists, so the space taken comes from this file alone
    // and removing it gives all of it back.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // A short write still returns a positive count and the loop goes on, so it ends only when not
    // even one more byte is taken.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    // Any other error would mean the loop stopped with space left, and a test relying on a full
    // disk would then prove nothing.
    ASSERT_EQ(error, ENOSPC);
}

class HistoryStoreTest : public ::testing::Test {
protected:
    // Shared by the stores and by writeRecord and readRecord, so a test can open what a store
    // sealed and the other way round. The key is new for each test.
    std::shared_ptr<SecureBox> box_ = std::make_shared<SecureBox>(randomBytes(32));
    ScratchFolder scratch_;
    // Initialised from `scratch_`, and `file_` from this in turn, so the declaration order of
    // these members matters. The folder is not created here; tests that plant a file by hand
    // create it first.
    std::filesystem::path account_ = scratch_ / "accounts" / "0123abcd";
    std::filesystem::path file_ = account_ / "history.sealed";
    // Pairs of entry id and removed flag in the order reported: false for an add or edit, true for
    // a removal. Stores made by makeStore append here, so tests clear it after their setup.
    std::vector<Change> changes_;
    const Bytes audio_ = bytesOf("m4a bytes");

    // Builds a store on the fixture's folder, so calling it again while another store exists reads
    // the same file afresh. The callback captures the fixture, which therefore has to outlive the
    // store.
    std::unique_ptr<HistoryStore> makeStore(int limit = HistoryStore::defaultLimit,
                                            std::function<bool()> isCurrent = {}) {
        auto store = std::make_unique<HistoryStore>(account_, box_, limit, std::move(isCurrent));
        store->setOnChange(
            [this](const std::string& id, bool removed) { changes_.emplace_back(id, removed); });
        return store;
    }

    // Bypasses the store, so tests can plant lists it would not write itself, such as unsorted,
    // overlong or with duplicate ids.
    void writeRecord(const Json& record) { SealedFile{file_, box_}.save(record); }
    Json readRecord() const { return SealedFile{file_, box_}.load(); }

    static Json entryJson(const std::string& id, double createdAt, const std::string& text = "t") {
        return {{"id", id}, {"text", text}, {"createdAt", createdAt}, {"source", "dictation"}};
    }

    // Keeps the order of the entries, so comparing the result checks sorting as well as
    // membership.
    static std::vector<std::string> ids(const std::vector<HistoryEntry>& entries) {
        std::vector<std::string> result;
        for (const HistoryEntry& entry : entries) result.push_back(entry.id);
        return result;
    }
};

// The heard text is stored as given unless it is blank, while the comparison ignores surrounding
// white space and treats canonically equal Unicode as the same. Case and missing accents still
// count as differences. U+2028 in the second row shows that blank covers more than ASCII white
// space.
TEST(HistoryEntryTest, BlankHeardTextIsAbsentAndOnlyADifferentOneIsWorthShowing) {
    struct Case {
        const char* text;
        std::optional<std::string> heard;
        std::optional<std::string> kept;
        bool differs;
    } cases[] = {
        {"Hello world", std::nullopt, std::nullopt, false},
        {"Hello world", " \n\t\u2028", std::nullopt, false},
        {"Hello world", "  Hello world \n", "  Hello world \n", false},  // kept untrimmed
        {"Hello world", "hello world", "hello world", true},
        {"Caf\u00E9 time", "Cafe\u0301 time", "Cafe\u0301 time", false},  // canonically equal
        {"Caf\u00E9 time", "Cafe time", "Cafe time", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heard.value_or("<none>"));
        HistoryEntry entry("id", c.text, Date{1}, "dictation", c.heard);
        EXPECT_EQ(entry.heardText, c.kept);
        EXPECT_EQ(entry.heardTextDiffers(), c.differs);
    }
}

// Two routes to the same text are compared: the direct writer and the general one that builds a
// JSON tree and dumps it. They must agree byte for byte, including on control characters,
// ill-formed UTF-8 and embedded NULs.
TEST(HistoryEntryTest, TheStoredTextIsExactlyTheEncodersOutput) {
    const std::vector<std::string> texts = {
        "plain",
        "",
        "Gr\u00FC\u00DFe \u2014 \u4E16\u754C \U0001F44B\u0301",
        "quote \" backslash \\ slash /",
        "line\nbreak\ttab\r\x01\x1f\x7f",
        "ill\xC3(formed\xFF\xED\xA0\x80"s,
        "nul\0inside"s,
    };
    const double dates[] = {0, 3600, -1.5, 787654321.25, 1e-7, 1.0 / 3.0};
    std::vector<HistoryEntry> entries;
    // Rotates the texts through the fields so that awkward strings land in different places. For i
    // = 0 the id is "plain", the text is empty, the source is the third string and the heard text
    // the fourth. Odd positions have no heard text, which covers the absent key, and the seventh
    // entry reuses the first date.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        entries.emplace_back(
            texts[i], texts[(i + 1) % texts.size()], Date{dates[i % 6]},
            texts[(i + 2) % texts.size()],
            i % 2 == 0 ? std::optional<std::string>(texts[(i + 3) % texts.size()]) : std::nullopt);
    }
    // Starts at zero, so the empty list and the separators between entries are compared too.
    for (std::size_t n = 0; n <= entries.size(); ++n) {
        std::vector<HistoryEntry> some(entries.begin(), entries.begin() + static_cast<long>(n));
        EXPECT_EQ(historyEntriesJsonText(some), dumpSorted(historyEntriesToJson(some)));
    }
    // JSON has no notation for NaN, so the writer has to throw rather than emit text that no
    // reader accepts.
    const std::vector<HistoryEntry> notFinite = {HistoryEntry("a", "t", Date{NAN}, "dictation")};
    EXPECT_THROW(historyEntriesJsonText(notFinite), JsonError);
}

// A file that is absent is a normal first start and not an unreadable history, so no recovery is
// called for. Reading must also leave the account folder uncreated.
TEST_F(HistoryStoreTest, AMissingFileIsAnEmptyReadableHistoryAndNothingIsCreated) {
    auto store = makeStore();
    EXPECT_TRUE(store->entries().empty());
    EXPECT_FALSE(store->isUnreadable());
    EXPECT_EQ(store->unreadableFileURL(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(account_));
}

// The list order and the report order are opposites here: entries come newest first, while changes
// arrive in the order of the calls.
TEST_F(HistoryStoreTest, AddStoresNewestFirstWithAFreshLowerCaseUuidAndReportsIt) {
    auto store = makeStore();
    HistoryEntry first = store->add("first", "dictation", Date{100}, "  heard first ");
    HistoryEntry second = store->add("second", "revision", Date{200}, " \n ");

    EXPECT_TRUE(isValidUuid(first.id));
    EXPECT_EQ(first.id, Uuid::parse(first.id)->lowercased());
    EXPECT_EQ(first.heardText, "  heard first ");
    EXPECT_EQ(second.heardText, std::nullopt);
    EXPECT_EQ(store->entries(), (std::vector<HistoryEntry>{second, first}));
    EXPECT_EQ(store->entry(first.id), first);
    EXPECT_EQ(store->entry("other"), std::nullopt);
    EXPECT_THAT(changes_, ElementsAre(Change{first.id, false}, Change{second.id, false}));

    // The file holds what the cache holds, and a new store reads it back.
    EXPECT_EQ(readRecord(), Json::parse(R"([{"id":")" + second.id +
                                        R"(","text":"second","createdAt":200,"source":"revision"},
                             {"id":")" + first.id +
                                        R"(","text":"first","createdAt":100,"source":"dictation",
                              "heardText":"  heard first "}])"));
    // Equal lists show that id, text, time, source and heard text all survive the round trip
    // through the sealed file.
    EXPECT_EQ(makeStore()->entries(), store->entries());
}

// A missing or null source becomes "dictation", a blank heard text becomes absent and the unknown
// key "x" is ignored. Faults in the other fields make the whole file unreadable instead, as the
// recovery test shows.
TEST_F(HistoryStoreTest, ReadingIsTolerantOnlyInSourceAndHeardText) {
    writeRecord(Json::parse(R"([
        {"id":"a","text":"no source","createdAt":30.5},
        {"id":"b","text":"blank heard","createdAt":20,"source":"keyboard","heardText":"   "},
        {"id":"c","text":"null source","createdAt":10,"source":null,"heardText":" kept ","x":1}
    ])"));
    auto store = makeStore();
    EXPECT_EQ(store->entries(),
              (std::vector<HistoryEntry>{
                  HistoryEntry("a", "no source", Date{30.5}, "dictation"),
                  HistoryEntry("b", "blank heard", Date{20}, "keyboard"),
                  HistoryEntry("c", "null source", Date{10}, "dictation", " kept "),
              }));
    EXPECT_FALSE(store->isUnreadable());
}

// Adding the 501st entry cuts the oldest with its audio; adding one older than all kept ones
// returns and reports it, but keeps neither it nor its audio.
TEST_F(HistoryStoreTest, TheLimitCutsTheOldestEntriesAndTheirAudio) {
    Json full = Json::array();
    // Times run down from 1000 for e0 to 501 for e499, so the list is already newest first and
    // exactly at the limit of the default store.
    for (int i = 0; i < 500; ++i) full.push_back(entryJson("e" + std::to_string(i), 1000.0 - i));
    writeRecord(full);

    auto store = makeStore();
    store->audio()->setEnabled(true);
    ASSERT_TRUE(store->audio()->save(audio_, "e499"));  // the oldest
    ASSERT_TRUE(store->audio()->save(audio_, "e0"));

    struct Case {
        const char* name;
        double createdAt;
        bool kept;
        // The entry expected to be cut, or null when the added one is itself the entry that falls
        // off.
        const char* cutId;
    } cases[] = {
        {"newest", 2000, true, "e499"},
        {"older than all kept", 1, false, nullptr},
    };
    // Both cases run on one store in this order. After the first, "new" at 2000 leads and e498 at
    // 502 is the oldest, so the second, at time 1, sorts behind all 500 and is dropped at once.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changes_.clear();
        std::vector<std::string> before = ids(store->entries());

        HistoryEntry added =
            store->add("new", "dictation", Date{c.createdAt}, std::nullopt, audio_);

        std::vector<HistoryEntry> after = store->entries();
        ASSERT_EQ(after.size(), 500u);
        EXPECT_EQ(store->entry(added.id).has_value(), c.kept);
        EXPECT_EQ(store->audio()->hasAudio(added.id), c.kept);
        if (c.cutId != nullptr) {
            EXPECT_EQ(after.front().id, added.id);
            EXPECT_EQ(store->entry(c.cutId), std::nullopt);
            EXPECT_FALSE(store->audio()->hasAudio(c.cutId));
        } else {
            EXPECT_EQ(ids(after), before);
        }
        // An entry cut straight away is still reported as added, and the entry it pushes out gets
        // no removal report. A listener cannot learn of limit cuts from this callback.
        EXPECT_THAT(changes_, ElementsAre(Change{added.id, false}));
        EXPECT_TRUE(store->audio()->hasAudio("e0"));
        EXPECT_EQ(readRecord().size(), 500u);
    }
}

// The switch is read at the time of each add: audio handed over while it is off is dropped, and
// turning it on later does not bring it back. Removing an entry deletes its audio but leaves the
// switch on.
TEST_F(HistoryStoreTest, AudioIsArchivedOnlyWhileArchivingIsOn) {
    auto store = makeStore();
    HistoryEntry off = store->add("off", "dictation", Date{1}, std::nullopt, audio_);
    store->audio()->setEnabled(true);
    HistoryEntry on = store->add("on", "dictation", Date{2}, std::nullopt, audio_);
    HistoryEntry none = store->add("none", "dictation", Date{3});

    EXPECT_FALSE(store->audio()->hasAudio(off.id));
    EXPECT_EQ(store->audio()->load(on.id), audio_);
    EXPECT_FALSE(store->audio()->hasAudio(none.id));

    store->remove(on.id);
    EXPECT_FALSE(store->audio()->hasAudio(on.id));
    EXPECT_TRUE(store->audio()->isEnabled());
}

// With three entries at time 10, a new add goes in front of its equals and an upsert behind them.
// The result is the second add, the first add, the synced entry, and then the one at time 5.
TEST_F(HistoryStoreTest, AmongEqualTimesAddComesFirstAndUpsertLast) {
    auto store = makeStore();
    HistoryEntry older = store->add("older", "dictation", Date{5});
    HistoryEntry added = store->add("added", "dictation", Date{10});
    HistoryEntry synced("synced-1", "from elsewhere", Date{10}, "synced:ios");
    store->upsert(synced);
    HistoryEntry addedAgain = store->add("added again", "dictation", Date{10});

    EXPECT_EQ(ids(store->entries()),
              (std::vector<std::string>{addedAgain.id, added.id, "synced-1", older.id}));
    // upsert reports nothing.
    EXPECT_EQ(changes_.size(), 3u);
}

// Both "s" entries, at 30 and 10, go away and one at 5 takes their place, so it now sorts after
// "x" at 20. The incoming entry has no heard text, so the stored "heard" is carried over; the
// second upsert brings its own, which wins.
TEST_F(HistoryStoreTest, UpsertReplacesEveryEntryOfTheIdAndKeepsAStoredHeardText) {
    writeRecord(Json::parse(R"([
        {"id":"s","text":"one","createdAt":30,"source":"dictation","heardText":"heard"},
        {"id":"x","text":"other","createdAt":20},
        {"id":"s","text":"dup","createdAt":10}
    ])"));
    auto store = makeStore();
    store->upsert(HistoryEntry("s", "replaced", Date{5}, "synced:ios"));
    EXPECT_EQ(
        store->entries(),
        (std::vector<HistoryEntry>{HistoryEntry("x", "other", Date{20}, "dictation"),
                                   HistoryEntry("s", "replaced", Date{5}, "synced:ios", "heard")}));

    store->upsert(HistoryEntry("s", "replaced", Date{5}, "synced:ios", "new heard"));
    EXPECT_EQ(store->entry("s")->heardText, "new heard");
}

TEST_F(HistoryStoreTest, DeleteOfAnUnknownIdStillRewritesAndReportsIt) {
    auto store = makeStore();
    HistoryEntry kept = store->add("kept", "dictation", Date{1});
    // With the file gone, the single record found later can only come from the list the store
    // holds in memory, which proves that the removal wrote the whole list again.
    std::filesystem::remove(file_);
    changes_.clear();

    store->remove("unknown");
    EXPECT_THAT(changes_, ElementsAre(Change{"unknown", true}));
    EXPECT_EQ(readRecord().size(), 1u);
    EXPECT_EQ(store->entries(), std::vector<HistoryEntry>{kept});
}

// With a limit of 3 and five stored entries, edits and removals save the list as they find it.
// Only the add sorts and cuts: e (5), d (4), the new one (3), b (2) and a (1) become the first
// three.
TEST_F(HistoryStoreTest, AStoredListBeyondTheLimitOrOutOfOrderIsKeptUntilTheNextAddOrUpsert) {
    writeRecord(Json::array({entryJson("b", 2), entryJson("d", 4), entryJson("a", 1),
                             entryJson("e", 5), entryJson("c", 3)}));
    auto store = makeStore(3);
    EXPECT_EQ(ids(store->entries()), (std::vector<std::string>{"b", "d", "a", "e", "c"}));

    store->updateText("a", "edited");
    // An unknown id in updateText is passed over without a report, unlike an unknown id in remove,
    // which is reported.
    store->updateText("missing", "nothing");
    store->remove("c");
    EXPECT_EQ(ids(store->entries()), (std::vector<std::string>{"b", "d", "a", "e"}));
    EXPECT_EQ(store->entry("a")->text, "edited");
    EXPECT_THAT(changes_, ElementsAre(Change{"a", false}, Change{"c", true}));

    HistoryEntry added = store->add("new", "dictation", Date{3});
    EXPECT_EQ(ids(store->entries()), (std::vector<std::string>{"e", "d", added.id}));
}

// The query is trimmed first, and a blank one returns the whole list. Matching uses full case
// folding and canonical equivalence, so "STRASSE" finds the stored "Straße", while "cafe" without
// its accent finds nothing.
TEST_F(HistoryStoreTest, SearchLooksInTheTextOnlyIgnoringCaseButNotDiacritics) {
    auto store = makeStore();
    HistoryEntry meeting = store->add("Move the meeting to Friday", "dictation", Date{3},
                                      "move the meeting to friday please");
    HistoryEntry cafe = store->add("Caf\u00E9 at noon", "dictation", Date{2});
    HistoryEntry street = store->add("Die Stra\u00DFe ist lang", "dictation", Date{1});

    struct Case {
        const char* query;
        std::vector<std::string> found;
    } cases[] = {
        {"", {meeting.id, cafe.id, street.id}},
        {" \n\t ", {meeting.id, cafe.id, street.id}},
        {"MEETING", {meeting.id}},
        {"  friday\n", {meeting.id}},
        {"please", {}},             // only in the heard text
        {"dictation", {}},          // only in the source
        {"cafe", {}},               // diacritics count
        {"CAFE\u0301", {cafe.id}},  // canonically equal to the stored é
        {"STRASSE", {street.id}},   // full case folding
        {"noon", {cafe.id}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(ids(store->entries(c.query)), c.found);
    }
}

// A history file that cannot be read is never overwritten by a save; recovery keeps it as a
// sealed copy beside it and starts an empty history.
TEST_F(HistoryStoreTest, AnUnreadableFileIsSetAsideByRecovery) {
    // Well-formed on purpose: in the first case only the key is wrong, so the failure must come
    // from opening the box and not from parsing.
    const std::string goodJson = R"([{"id":"a","text":"t","createdAt":1}])";
    struct Case {
        const char* name;
        std::function<std::string(const SecureBox&)> content;
    } cases[] = {
        {"sealed under another key",
         [&](const SecureBox&) {
             return stringOf(SecureBox(randomBytes(32)).seal(bytesOf(goodJson)));
         }},
        {"shorter than the envelope", [](const SecureBox&) { return std::string(27, 'x'); }},
        {"not JSON", [](const SecureBox& box) { return stringOf(box.seal(bytesOf("[{"))); }},
        {"not an array",
         [](const SecureBox& box) { return stringOf(box.seal(bytesOf(R"({"id":"a"})"))); }},
        {"an entry without createdAt",
         [](const SecureBox& box) {
             // The first entry is good and the second lacks its time. The store must refuse the
             // file as a whole, since showing the good entry alone would let the next save drop
             // the other for ever.
             return stringOf(box.seal(
                 bytesOf(R"([{"id":"a","text":"t","createdAt":1},{"id":"b","text":"t"}])")));
         }},
        {"an id of the wrong type",
         [](const SecureBox& box) {
             return stringOf(box.seal(bytesOf(R"([{"id":7,"text":"t","createdAt":1}])")));
         }},
        {"a null text",
         [](const SecureBox& box) {
             return stringOf(box.seal(bytesOf(R"([{"id":"a","text":null,"createdAt":1}])")));
         }},
        {"a source of the wrong type",
         [](const SecureBox& box) {
             return stringOf(
                 box.seal(bytesOf(R"([{"id":"a","text":"t","createdAt":1,"source":3}])")));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(account_);
        std::filesystem::create_directories(account_);
        const std::string bad = c.content(*box_);
        // Written before the store is built, and kept in `bad` so that the file and the recovered
        // copy can be compared byte for byte.
        ScratchFolder::write(file_, bad);
        auto store = makeStore();
        changes_.clear();

        EXPECT_TRUE(store->entries().empty());
        EXPECT_TRUE(store->isUnreadable());
        EXPECT_EQ(store->unreadableFileURL(), file_);
        // EXPECT_THROW checks only the type. The inner try looks at the kind and then rethrows, so
        // the outer check still sees the exception.
        EXPECT_THROW(
            {
                try {
                    store->add("new", "dictation", Date{1});
                } catch (const HistoryStoreError& error) {
                    EXPECT_EQ(error.kind, HistoryStoreError::Kind::unreadableArchive);
                    throw;
                }
            },
            HistoryStoreError);
        EXPECT_THROW(store->upsert(HistoryEntry("u", "t", Date{1}, "dictation")),
                     HistoryStoreError);
        EXPECT_THROW(store->remove("a"), HistoryStoreError);
        EXPECT_EQ(ScratchFolder::read(file_), bad);
        EXPECT_TRUE(changes_.empty());

        std::filesystem::path copy = store->recover();
        EXPECT_EQ(copy.parent_path(), account_);
        // The match results hold iterators into this string, so it has to be a named variable that
        // outlives them; a temporary would not compile with regex_match.
        const std::string name = copy.filename().string();
        std::smatch match;
        ASSERT_TRUE(std::regex_match(name, match, std::regex("history-recovery-(.{36})\\.sealed")));
        EXPECT_TRUE(isValidUuid(match[1].str()));
        EXPECT_EQ(match[1].str(), Uuid::parse(match[1].str())->lowercased());
        EXPECT_EQ(ScratchFolder::read(copy), bad);

        EXPECT_FALSE(store->isUnreadable());
        EXPECT_EQ(store->unreadableFileURL(), std::nullopt);
        // Recovery replaces the damaged file with a sealed empty array instead of just deleting
        // it, so the next start finds a readable history.
        EXPECT_EQ(readRecord(), Json::array());
        HistoryEntry added = store->add("after recovery", "dictation", Date{2});
        EXPECT_EQ(makeStore()->entries(), std::vector<HistoryEntry>{added});
    }
}

// recover() on a full disk (a real 64 KiB tmpfs): no copy at all, not a truncated one, the
// cause named, the history as it was; with space again it works.
TEST_F(HistoryStoreTest, RecoveryOnAFullDiskLeavesNoCopyAndNamesTheCause) {
    const std::filesystem::path small = scratch_ / "small";
    std::filesystem::create_directories(small);
    // The store and every file check stay inside this lambda because the mount can be seen only
    // from the thread that runs it.
    const std::optional<std::string> skipped = onSmallTmpfs(small, "size=64k,mode=0700", [&] {
        const std::filesystem::path account = small / "accounts" / "0123abcd";
        const std::filesystem::path file = account / "history.sealed";
        std::filesystem::create_directories(account);
        // Random bytes do not open with the key, so the store is unreadable. Two copies take 40000
        // bytes, well under 64 KiB, so the first recovery fails because of the filler alone and
        // the second has room once it is gone.
        const std::string bad = stringOf(randomBytes(20000));
        ScratchFolder::write(file, bad);
        HistoryStore store(account, box_);
        ASSERT_TRUE(store.isUnreadable());
        fillUp(small / "filler");

        try {
            store.recover();
            ADD_FAILURE() << "recovered on a full disk";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
        }
        // Comparing the full set of names also catches a leftover temporary file, not just a
        // partial recovery copy.
        EXPECT_EQ(ScratchFolder::names(account), std::set<std::string>{"history.sealed"});
        EXPECT_EQ(ScratchFolder::read(file), bad);
        EXPECT_TRUE(store.isUnreadable());
        EXPECT_THROW(store.add("new", "dictation", Date{1}), HistoryStoreError);

        std::filesystem::remove(small / "filler");
        const std::filesystem::path copy = store.recover();
        EXPECT_EQ(ScratchFolder::read(copy), bad);
        EXPECT_EQ(ScratchFolder::names(account),
                  (std::set<std::string>{"history.sealed", copy.filename().string()}));
        EXPECT_FALSE(store.isUnreadable());
        EXPECT_EQ((SealedFile{file, box_}.load()), Json::array());
    });
    // Filled in only when the mount could not be set up. A check that fails inside the lambda
    // leaves it empty and is reported as an ordinary failure rather than hidden by the skip.
    if (skipped) GTEST_SKIP() << "needs a small tmpfs: " << *skipped;
}

// Recovery would empty a healthy history, so the store refuses it with an error and leaves neither
// a copy nor any other new file.
TEST_F(HistoryStoreTest, RecoveringAReadableHistoryIsRefusedAndChangesNothing) {
    auto store = makeStore();
    HistoryEntry kept = store->add("kept", "dictation", Date{1});
    const std::set<std::string> before = ScratchFolder::names(account_);

    EXPECT_THROW(store->recover(), HistoryStoreError);
    EXPECT_EQ(ScratchFolder::names(account_), before);
    EXPECT_EQ(store->entries(), std::vector<HistoryEntry>{kept});
}

// Unlike recovery, erase keeps no copy and writes no empty record: the file is simply gone, and an
// absent file reads as an empty history. The audio folder goes as well, and with it the archiving
// switch.
TEST_F(HistoryStoreTest, EraseOfAnUnreadableStoreLeavesAnEmptyHistoryWithoutANewFile) {
    std::filesystem::create_directories(account_);
    ScratchFolder::write(file_, "garbage that does not open");
    auto store = makeStore();
    store->audio()->setEnabled(true);
    ASSERT_TRUE(store->isUnreadable());

    store->erase();
    EXPECT_FALSE(store->isUnreadable());
    EXPECT_TRUE(store->entries().empty());
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_FALSE(std::filesystem::exists(account_ / "dictation-audio"));
    EXPECT_FALSE(store->audio()->isEnabled());
}

// Closing the account (close) or its lifetime (isCurrent) stops every save, but reads, erase
// and recovery still work.
TEST_F(HistoryStoreTest, AfterTheAccountClosesSavesFailWithAccountChanged) {
    struct Case {
        const char* name;
        bool viaClose;
    } cases[] = {{"close", true}, {"lifetime", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(account_);
        // Captured by reference, so flipping it later changes what the store is told on its next
        // check. It is declared before the store and so outlives it.
        bool current = true;
        auto store = makeStore(HistoryStore::defaultLimit, [&current] { return current; });
        store->audio()->setEnabled(true);
        HistoryEntry kept = store->add("kept", "dictation", Date{1}, std::nullopt, audio_);
        changes_.clear();

        // close also deletes the archived audio and turns archiving off. When only the lifetime
        // ends, the store gets no call at all and has to notice on the next save.
        if (c.viaClose) {
            store->close();
            EXPECT_FALSE(std::filesystem::exists(account_ / "dictation-audio"));
            EXPECT_FALSE(store->audio()->isEnabled());
        } else {
            current = false;
        }

        const std::vector<std::pair<const char*, std::function<void()>>> writes = {
            {"add", [&] { store->add("late", "dictation", Date{2}, std::nullopt, audio_); }},
            {"upsert", [&] { store->upsert(HistoryEntry("s", "t", Date{3}, "synced:ios")); }},
            {"delete", [&] { store->remove(kept.id); }},
            {"updateText", [&] { store->updateText(kept.id, "changed"); }},
        };
        for (const auto& [what, write] : writes) {
            SCOPED_TRACE(what);
            try {
                write();
                ADD_FAILURE() << "no error";
            } catch (const APIError& error) {
                EXPECT_EQ(error, APIError::accountChanged());
                EXPECT_EQ(error.code, "account_changed");
            }
        }
        // An id that is not stored leaves nothing to save, so the closed account is never hit and
        // no error comes out.
        store->updateText("not-stored", "nothing to save");
        EXPECT_TRUE(changes_.empty());
        EXPECT_EQ(store->entries(), std::vector<HistoryEntry>{kept});
        // The new store has no lifetime check and reads the file afresh, which shows that the
        // refused writes left the disk untouched and not only the memory.
        EXPECT_EQ(makeStore()->entries(), std::vector<HistoryEntry>{kept});

        store->erase();
        EXPECT_FALSE(std::filesystem::exists(file_));
        EXPECT_TRUE(store->entries().empty());
    }
}

// Recovery may write the empty record on a closed store, but it does not reopen the account. The
// add afterwards fails with the account error, not the unreadable one.
TEST_F(HistoryStoreTest, RecoveryStillWorksAfterClose) {
    std::filesystem::create_directories(account_);
    ScratchFolder::write(file_, "garbage that does not open");
    auto store = makeStore();
    store->close();

    std::filesystem::path copy = store->recover();
    EXPECT_EQ(ScratchFolder::read(copy), "garbage that does not open");
    EXPECT_EQ(readRecord(), Json::array());
    EXPECT_THROW(store->add("late", "dictation", Date{1}), APIError);
}

TEST_F(HistoryStoreTest, AFailedWriteLeavesTheHistoryAsItWasAndReportsNothing) {
    auto store = makeStore();
    store->audio()->setEnabled(true);
    HistoryEntry kept = store->add("kept", "dictation", Date{1});
    changes_.clear();
    // Where the file's temporary copy would go, a folder blocks the rename.
    std::filesystem::remove(file_);
    // The target is now a folder with something in it, and a rename cannot put a file over that.
    // The store has its entries in memory already, so only saving is affected.
    std::filesystem::create_directories(file_ / "blocker");

    EXPECT_ANY_THROW(store->add("lost", "dictation", Date{2}, std::nullopt, audio_));
    EXPECT_ANY_THROW(store->updateText(kept.id, "changed"));
    EXPECT_EQ(store->entries(), std::vector<HistoryEntry>{kept});
    EXPECT_TRUE(changes_.empty());
    // The failed add was given audio, so finding just the flag shows that none of it stays behind
    // without an entry.
    EXPECT_EQ(ScratchFolder::names(account_ / "dictation-audio"),
              std::set<std::string>{"enabled.flag"});
}

// The callback runs during the call that caused it, so the store must already show the new state
// and must not hold a lock that its own methods need.
TEST_F(HistoryStoreTest, TheChangeCallbackMayCallBackIntoTheStore) {
    auto store = makeStore();
    std::vector<std::size_t> seen;
    store->setOnChange([&](const std::string& id, bool removed) {
        seen.push_back(store->entries().size());
        // `removed` is tested first because a removed entry can no longer be looked up. The text
        // check stops the nesting: the report for "second" adds nothing more.
        if (!removed && store->entry(id)->text == "first")
            store->add("second", "dictation", Date{2});
    });
    HistoryEntry first = store->add("first", "dictation", Date{1});
    store->remove(first.id);
    // Adding "first" reports with one entry, the nested add reports with two, and the removal of
    // "first" leaves one.
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 1}));
    EXPECT_TRUE(store->onChange());
}

// A write made on what was read at a stamp (a pulled memo) leaves an entry alone when it was
// changed after the stamp, or before it with the change's report (which a sync listener turns
// into a queued change) ending after it: the stamp alone would not show that the listener had
// not seen the change yet.
TEST_F(HistoryStoreTest, AWriteOnAnEarlierStampLeavesAChangeItsListenerHadNotSeen) {
    // Hides the file-level `Change` pair inside this test.
    enum class Change { add, edit, remove };
    // Says when the change's report ends relative to taking the stamp and to the write based on
    // it. The last value differs in kind: there the change itself starts after the stamp.
    enum class Report { beforeTheStamp, duringTheWrite, afterTheStamp, changedAfterTheStamp };
    struct Case {
        Change change;
        Report report;
        bool written;
    };
    const std::vector<Case> cases = {
        {Change::add, Report::beforeTheStamp, true},
        {Change::edit, Report::beforeTheStamp, true},
        {Change::remove, Report::beforeTheStamp, true},
        {Change::add, Report::duringTheWrite, false},
        {Change::edit, Report::duringTheWrite, false},
        {Change::remove, Report::duringTheWrite, false},
        {Change::add, Report::afterTheStamp, false},
        {Change::edit, Report::afterTheStamp, false},
        {Change::remove, Report::afterTheStamp, false},
        {Change::edit, Report::changedAfterTheStamp, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "change " << static_cast<int>(c.change) << ", report "
                                          << static_cast<int>(c.report));
        std::filesystem::remove_all(account_);
        auto store = makeStore();
        // Reported to the fixture's callback. The one that uses the promises is set only
        // afterwards, because a promise can be fulfilled once and a second report would throw.
        const std::string kept = store->add("kept", "dictation", Date{1}).id;

        std::promise<void> reporting;
        std::promise<void> letGo;
        std::shared_future<void> reported = letGo.get_future().share();
        std::string changed;
        // Holds the report open until `letGo` is fulfilled. `changed` is written before
        // `reporting` is fulfilled, so the main thread may read it once its wait returns.
        store->setOnChange([&](const std::string& id, bool) {
            changed = id;
            reporting.set_value();
            reported.wait();
        });
        auto change = [&] {
            switch (c.change) {
                case Change::add:
                    store->add("added", "dictation", Date{2});
                    break;
                case Change::edit:
                    store->updateText(kept, "edited");
                    break;
                case Change::remove:
                    store->remove(kept);
                    break;
            }
        };
        std::uint64_t stamp = 0;
        std::future<void> changing;
        if (c.report == Report::changedAfterTheStamp) {
            // All on one thread: the gate is opened beforehand so that the callback does not wait
            // for something only this thread could release.
            stamp = store->changeStamp();
            letGo.set_value();
            change();
        } else {
            // Opening the gate first lets the report run through. In the other two cases it stays
            // blocked, so the change is made but its report is still pending when the stamp is
            // taken.
            if (c.report == Report::beforeTheStamp) letGo.set_value();
            changing = std::async(std::launch::async, change);
            reporting.get_future().wait();
            if (c.report == Report::beforeTheStamp) changing.get();
            stamp = store->changeStamp();
            // The report is over by the time of the write, yet the entry must still be skipped.
            // Checking only for reports in progress at the write would miss this case.
            if (c.report == Report::afterTheStamp) {
                letGo.set_value();
                changing.get();
            }
        }
        // One entry is passed in, so an empty result means it was written and a non-empty one that
        // it was left alone.
        const std::vector<std::string> skipped = store->upsertAllUnchangedSince(
            {HistoryEntry(changed, "pulled", Date{3}, "synced:mac")}, stamp);
        // Released only now, so the whole write ran while the report was pending. Waiting for the
        // change before this point would block for ever.
        if (c.report == Report::duringTheWrite) {
            letGo.set_value();
            changing.get();
        }
        // The returned list and the stored text are checked separately, so a write that happens
        // but is reported as skipped would fail. After a skipped removal the entry is absent,
        // hence the has_value test before its text is read.
        EXPECT_EQ(skipped.empty(), c.written);
        EXPECT_EQ(store->entry(changed).has_value() && store->entry(changed)->text == "pulled",
                  c.written);
    }
}

}  // namespace
}  // namespace dovra
