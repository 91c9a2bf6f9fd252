// The recording store over real sealed files.

#include "MeetingsTestSupport.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/Json.hpp"
#include "storage/SealedFile.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>

namespace dovra::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Each test acts through the fixture's store_ and then looks at the files under root(), so a
// result is confirmed both by what the store answers and by what is on disk. The two helpers go
// round the store: one plants an index sealed with a chosen key, the other opens the index and
// gives its rows in file order, where a listing would give them sorted. Within a test the steps
// share one store and one folder, so later checks depend on what earlier steps left there.
class RecordingStoreTest : public RecordingStoreFixture {
protected:
    // Rewrites the index with the rows given, sealed with `box`.
    void writeIndex(const std::vector<RecordingSummary>& rows, const SecureBox& box) {
        // The index is built by hand, so a test can leave rows out or seal them with a key the
        // store does not hold.
        const std::string text = recordingSummariesJsonText(rows);
        const Bytes sealed = box.seal(bytesOf(text));
        // Sealed bytes may contain zeros, so the string is made from an iterator range and keeps
        // its full length.
        ScratchFolder::write(root() / "index.sealed", std::string(sealed.begin(), sealed.end()));
    }

    // Returns the ids in the order the rows have in the file, without sorting. A row without an id
    // makes at() throw, so a malformed index fails the test instead of giving a shorter list.
    std::vector<std::string> indexIDs() {
        std::vector<std::string> ids;
        const Json rows = SealedFile{root() / "index.sealed", box_}.load();
        for (const Json& row : rows) ids.push_back(row.at("id").get<std::string>());
        return ids;
    }
};

TEST_F(RecordingStoreTest, IdsAreTestedBeforeAnythingElse) {
    struct Case {
        std::string id;
        bool valid;
    };
    // The length limit is 64: a 65th character is refused. Hex digits of either case and hyphens
    // pass, even a hyphen alone, while an underscore, a slash or a trailing space does not.
    const Case cases[] = {
        {"", false},      {std::string(65, 'a'), false}, {"ab_cd", false},      {"../ab", false},
        {"0f1e ", false}, {std::string(64, 'f'), true},  {"ABCDEF-0123", true}, {"-", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(RecordingStore::isValidID(c.id), c.valid);
        // No record exists for any of these ids at this point, so the mutation must not run for
        // the valid ones either.
        bool mutated = false;
        EXPECT_EQ(store_->load(c.id), std::nullopt);
        EXPECT_EQ(store_->partAudio(c.id, 0), std::nullopt);
        EXPECT_EQ(store_->update(c.id, [&](Recording&) { mutated = true; }), std::nullopt);
        EXPECT_FALSE(mutated);
        // Deleting is quiet both for a malformed id and for a well-formed one that has no
        // recording.
        EXPECT_NO_THROW(store_->deleteRecording(c.id));
        const Bytes audio = audioOf(10);
        // Ten bytes is an allowed size, so the outcome depends on the id alone: a malformed id is
        // refused as 400, a well-formed one gets as far as the lookup and gives 404.
        EXPECT_EQ(apiOutcome([&] { store_->appendPart(c.id, audio, 0, 1000); }),
                  c.valid ? "404 not_found" : "400 invalid_part");
        EXPECT_EQ(apiOutcome([&] { store_->writePartAudio(c.id, 0, audio); }),
                  c.valid ? "404 not_found" : "400 invalid_part");
        // Only malformed ids are tried here, because a valid one would create a recording. The
        // malformed cases also come first in the table, so the folder check sees nothing but their
        // effects.
        if (!c.valid) {
            EXPECT_EQ(apiOutcome([&] { store_->addCloudRecording(c.id, "t", Date{0}, "", {}); }),
                      "400 invalid_memo");
            EXPECT_FALSE(std::filesystem::exists(root()));
        }
    }
    // The same id gave 404 in the loop, which shows that only the missing record stood in the way.
    // Its capital letters are kept as given.
    EXPECT_EQ(store_->addCloudRecording("ABCDEF-0123", "t", Date{0}, "", {}).id, "ABCDEF-0123");
    EXPECT_TRUE(store_->load("ABCDEF-0123"));
}

TEST_F(RecordingStoreTest, PartSizesAreBoundedAtTheLimitAndOneByteMore) {
    // The recording starts without parts, so the count at the end comes from the cases alone.
    const Recording recording = made(Date{0}, 0);
    struct Case {
        const char* name;
        std::size_t size;
        bool downloaded;
        const char* outcome;
    };
    // Appended audio may hold 1 to 1,000,000 bytes and downloaded audio 1 to 3,000,000; each limit
    // is tried exactly and with one byte more. The order matters, since the download cases write
    // over a part that an earlier case appended.
    const Case cases[] = {
        {"empty", 0, false, "400 invalid_part"},
        {"one byte", 1, false, "ok"},
        {"the limit", 1'000'000, false, "ok"},
        {"one byte more", 1'000'001, false, "400 invalid_part"},
        {"empty download", 0, true, "400 invalid_part"},
        {"the download limit", 3'000'000, true, "ok"},
        {"one byte more downloaded", 3'000'001, true, "400 invalid_part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes audio = audioOf(c.size);
        // Stays 0 for downloads, which name their part instead of getting a new index. Part 0
        // exists by then, from the case of one byte.
        int index = 0;
        const std::string outcome = apiOutcome([&] {
            if (c.downloaded) {
                store_->writePartAudio(recording.id, index, audio);
            } else {
                index = store_->appendPart(recording.id, audio, 0, 1000);
            }
        });
        EXPECT_EQ(outcome, c.outcome);
        // Only accepted audio is read back; after a refusal the index would point at audio from an
        // earlier case.
        if (outcome == "ok") {
            EXPECT_EQ(store_->partAudio(recording.id, index), audio);
        }
    }
    // Two appends were accepted. The accepted download replaced the audio of part 0 and added no
    // part, and the refusals left nothing in the record.
    EXPECT_EQ(store_->load(recording.id)->parts.size(), 2u);
}

TEST_F(RecordingStoreTest, TheTwoThousandthPartIsTheLast) {
    const Recording recording = made(Date{0}, 0);
    // Fills the record with entries for indices 0 to 1998 in a single write and stores no audio
    // for them, so just the append at the limit has to seal a file.
    store_->update(recording.id, [](Recording& stored) {
        for (int i = 0; i < 1999; ++i) {
            RecordingPart part;
            part.file = RecordingStore::partFileName(i);
            stored.parts.push_back(part);
        }
    });
    // A new part's index is the number of parts before it, here 1999, which makes it the 2000th.
    EXPECT_EQ(store_->appendPart(recording.id, audioOf(5), 0, 1), 1999);
    EXPECT_TRUE(std::filesystem::exists(folderOf(recording.id) / "part-1999.audio"));
    EXPECT_EQ(apiOutcome([&] { store_->appendPart(recording.id, audioOf(5), 0, 1); }),
              "413 too_many_parts");
    // The refusal leaves neither an entry in the record nor an audio file in the folder.
    EXPECT_EQ(store_->load(recording.id)->parts.size(), 2000u);
    EXPECT_FALSE(std::filesystem::exists(folderOf(recording.id) / "part-2000.audio"));
}

TEST_F(RecordingStoreTest, AppendedPartsAreSealedAndReadBackByTheirStoredName) {
    const Recording recording = made(Date{0}, 0);
    // The two parts differ in length and content, so reading the wrong one would show.
    EXPECT_EQ(store_->appendPart(recording.id, audioOf(40, 3), 0, 1500), 0);
    EXPECT_EQ(store_->appendPart(recording.id, audioOf(50, 9), 1500, 2500), 1);
    const Recording stored = *store_->load(recording.id);
    // Fields not set here keep their defaults, so the comparison also proves that an append leaves
    // them alone. A new part starts out pending.
    RecordingPart expected;
    expected.file = "part-1.audio";
    expected.startMs = 1500;
    expected.ms = 2500;
    expected.pending = true;
    EXPECT_EQ(stored.parts[1], expected);
    // The duration is the sum of the parts: 1500 + 2500 = 4000.
    EXPECT_EQ(stored.durationMs(), 4000);

    const std::string onDisk = ScratchFolder::read(folderOf(recording.id) / "part-1.audio");
    // Sealing adds a fixed number of bytes, so the size on disk follows from the 50 bytes of
    // audio.
    EXPECT_EQ(onDisk.size(), 50u + SecureBox::overhead);
    EXPECT_EQ(store_->partAudio(recording.id, 1), audioOf(50, 9));
    // Both one past the last part and a negative index read as absent instead of throwing.
    EXPECT_EQ(store_->partAudio(recording.id, 2), std::nullopt);
    EXPECT_EQ(store_->partAudio(recording.id, -1), std::nullopt);

    // Reading goes by the stored name, not by the index.
    store_->updatePart(recording.id, 0, [](RecordingPart& part) { part.file = "part-1.audio"; });
    EXPECT_EQ(store_->partAudio(recording.id, 0), audioOf(50, 9));
    // A stored name that carries a path yields no audio.
    store_->updatePart(recording.id, 0, [](RecordingPart& part) { part.file = "../meta.sealed"; });
    EXPECT_EQ(store_->partAudio(recording.id, 0), std::nullopt);

    // Marked unavailable: absent even though the file is there.
    store_->updatePart(recording.id, 1, [](RecordingPart& part) { part.audioUnavailable = true; });
    EXPECT_EQ(store_->partAudio(recording.id, 1), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(folderOf(recording.id) / "part-1.audio"));

    // A damaged file reads as absent and stays.
    store_->updatePart(recording.id, 1, [](RecordingPart& part) { part.audioUnavailable = false; });
    ScratchFolder::write(folderOf(recording.id) / "part-1.audio", std::string(40, 'x'));
    EXPECT_EQ(store_->partAudio(recording.id, 1), std::nullopt);
    // The failed read must not delete or rewrite the file.
    EXPECT_EQ(ScratchFolder::read(folderOf(recording.id) / "part-1.audio"), std::string(40, 'x'));
}

TEST_F(RecordingStoreTest, CloudPairsAreSortedAndLaidEndToEnd) {
    struct Case {
        std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
        std::vector<std::string> files;
        std::vector<std::int64_t> starts;
        std::vector<std::int64_t> lengths;
    };
    // Each pair is a part's index and its length in milliseconds. In the first case the sorted
    // lengths 1000, 2000 and 3000 give the starts 0, 0 + 1000 and 1000 + 2000. In the second, both
    // entries for index 7 are kept and share one file name, and the gap before index 3 is not
    // filled. No pairs give a recording without parts.
    const Case cases[] = {
        {{{2, 3000}, {0, 1000}, {1, 2000}},
         {"part-0.audio", "part-1.audio", "part-2.audio"},
         {0, 1000, 3000},
         {1000, 2000, 3000}},
        {{{7, 10}, {3, 20}, {7, 30}},
         {"part-3.audio", "part-7.audio", "part-7.audio"},
         {0, 20, 30},
         {20, 10, 30}},
        {{}, {}, {}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // Every case needs an id of its own, since adding under an existing id returns the
        // recording already there. The prefix consists of hex digits and a hyphen, so the id is
        // valid.
        const std::string id = "c10d-" + std::to_string(n++);
        const Recording made =
            store_->addCloudRecording(id, "From the phone", Date{50}, "said", c.pairs);
        // The returned value must match what a fresh read gives, not only what was asked for.
        EXPECT_EQ(made, *store_->load(id));
        EXPECT_EQ(made.source, RecordingSource::cloud);
        EXPECT_EQ(made.state, RecordingState::ready);
        // The text given fills both fields, so the original stays available when the transcript is
        // edited later.
        EXPECT_EQ(made.original, "said");
        EXPECT_EQ(made.transcript, "said");
        std::vector<std::string> files;
        std::vector<std::int64_t> starts, lengths;
        for (const RecordingPart& part : made.parts) {
            files.push_back(part.file);
            starts.push_back(part.startMs);
            lengths.push_back(part.ms);
            // The opposite of an appended part, which is pending: the audio is held elsewhere and
            // nothing waits to be done with it.
            EXPECT_TRUE(part.remote);
            EXPECT_FALSE(part.pending);
        }
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(lengths, c.lengths);
    }
}

TEST_F(RecordingStoreTest, AddingACloudRecordingReplacesNothing) {
    const Recording local = made(Date{10}, 1);
    // The edit makes the stored record differ from both the new recording and the cloud's version,
    // so any overwriting would be visible.
    const Recording edited = *store_->update(local.id, [](Recording& r) { r.transcript = "mine"; });
    // An id that is already taken returns the stored recording, and the title, date, text and
    // parts passed in are ignored.
    EXPECT_EQ(store_->addCloudRecording(local.id, "Cloud", Date{99}, "theirs", {{0, 500}}), edited);
    EXPECT_EQ(*store_->load(local.id), edited);
    EXPECT_EQ(store_->partAudio(local.id, 0), audioOf(10, 0));

    const std::string damagedID = "dead-beef";
    std::filesystem::create_directories(folderOf(damagedID));
    ScratchFolder::write(folderOf(damagedID) / "meta.sealed", "not sealed at all, but kept");
    // A record that is present but unreadable still occupies its id. Treating it as missing would
    // overwrite a file that is to be kept, so the call is refused with a conflict.
    EXPECT_EQ(apiOutcome([&] { store_->addCloudRecording(damagedID, "C", Date{1}, "x", {}); }),
              "409 recording_exists");
    EXPECT_EQ(ScratchFolder::read(folderOf(damagedID) / "meta.sealed"),
              "not sealed at all, but kept");

    // Audio downloaded before the record exists stays where it is.
    std::filesystem::create_directories(folderOf("ab"));
    ScratchFolder::write(folderOf("ab") / "part-0.audio", "early");
    store_->addCloudRecording("ab", "C", Date{1}, "x", {{0, 100}});
    EXPECT_EQ(ScratchFolder::read(folderOf("ab") / "part-0.audio"), "early");
}

TEST_F(RecordingStoreTest, ListingOrderAndTheEmptyIndex) {
    EXPECT_THAT(store_->summaries(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(root())) << "an empty listing writes nothing";

    const Recording older = made(Date{100});
    // Two recordings with the same date show how ties are settled: in a listing they keep the
    // order they have in the index.
    const Recording tiedFirst = made(Date{200});
    const Recording tiedSecond = made(Date{200});
    const Recording newest = made(Date{300});
    EXPECT_THAT(listedIDs(), ElementsAre(newest.id, tiedFirst.id, tiedSecond.id, older.id));
    // Sorting belongs to the listing. The file has the oldest first here only because that one was
    // created first.
    EXPECT_THAT(indexIDs(), ElementsAre(older.id, tiedFirst.id, tiedSecond.id, newest.id))
        << "the file keeps the order of writing";

    // A rewrite moves the row to the end of the file, and so after its twin.
    store_->update(tiedFirst.id, [](Recording& r) { r.title = "Renamed"; });
    EXPECT_THAT(listedIDs(), ElementsAre(newest.id, tiedSecond.id, tiedFirst.id, older.id));
    // After the rewrite the renamed recording is third, behind its twin of the same date.
    EXPECT_EQ(store_->summaries()[2].title, "Renamed");

    for (const Recording& recording : {older, tiedFirst, tiedSecond, newest}) {
        store_->deleteRecording(recording.id);
    }
    EXPECT_THAT(indexIDs(), IsEmpty()) << "the last deletion writes an empty index";
    EXPECT_THAT(store_->summaries(), IsEmpty());
    // The recordings' folders are gone, but the index stays as a sealed file without rows.
    EXPECT_THAT(ScratchFolder::names(root()), ElementsAre("index.sealed"));
}

TEST_F(RecordingStoreTest, DamagedFilesReadAsAbsentAndStayOnDisk) {
    const Recording good = made(Date{100});
    const Recording damaged = made(Date{200});
    // Only the record is damaged; its row in the index and its audio are left as they were.
    ScratchFolder::write(folderOf(damaged.id) / "meta.sealed", "garbage");
    EXPECT_EQ(store_->load(damaged.id), std::nullopt);
    // A damaged record gives the same answers as a missing one, so it is never replaced by a fresh
    // record built from nothing.
    EXPECT_EQ(store_->update(damaged.id, [](Recording&) {}), std::nullopt);
    EXPECT_EQ(apiOutcome([&] { store_->appendPart(damaged.id, audioOf(3), 0, 1); }),
              "404 not_found");
    EXPECT_EQ(ScratchFolder::read(folderOf(damaged.id) / "meta.sealed"), "garbage");

    // The index is rebuilt from the folders whose record reads.
    ScratchFolder::write(root() / "index.sealed", "also garbage");
    // With the index unreadable too, the folders are the only source of rows, and the damaged
    // recording cannot supply one.
    EXPECT_THAT(listedIDs(), ElementsAre(good.id));
    // The listing also writes the rebuilt rows, so the garbage in the index has been replaced by
    // now.
    EXPECT_THAT(indexIDs(), ElementsAre(good.id));
    EXPECT_TRUE(std::filesystem::exists(folderOf(damaged.id) / "meta.sealed"));
}

TEST_F(RecordingStoreTest, AnUnreadableIndexLosesNoRowsOnARefreshOrADeletion) {
    const Recording first = made(Date{100});
    const Recording second = made(Date{200});
    const Recording third = made(Date{300});
    const SecureBox otherKey(randomBytes(32));

    // Sealed under another key: present, but it does not open.
    writeIndex({RecordingSummary(first)}, otherKey);
    store_->update(second.id, [](Recording& r) { r.title = "Updated"; });
    const std::vector<std::string> written = indexIDs();
    // Compared as sets, because the order of rows rebuilt from folders is not part of what is
    // promised; only the place of the refreshed row is checked.
    EXPECT_EQ(std::set<std::string>(written.begin(), written.end()),
              (std::set<std::string>{first.id, second.id, third.id}));
    EXPECT_EQ(written.back(), second.id) << "the refreshed row comes last";
    EXPECT_THAT(listedIDs(), ElementsAre(third.id, second.id, first.id));

    // The same damage again, this time before a deletion: the rows of the two others must be
    // rebuilt and the deleted one must not come back.
    writeIndex({RecordingSummary(first)}, otherKey);
    store_->deleteRecording(first.id);
    EXPECT_THAT(listedIDs(), ElementsAre(third.id, second.id));
    EXPECT_FALSE(std::filesystem::exists(folderOf(first.id)));
}

TEST_F(RecordingStoreTest, AListingAddsRowsForFoldersTheIndexLacks) {
    const Recording first = made(Date{100});
    const Recording second = made(Date{200});
    const Recording third = made(Date{300});
    // This index opens with the store's own key but holds one row of three, so the listing has to
    // notice what is missing rather than rebuild after a failure.
    writeIndex({RecordingSummary(second)}, *box_);
    // A folder without a readable record adds nothing, and stays.
    std::filesystem::create_directories(folderOf("abc"));
    ScratchFolder::write(folderOf("abc") / "meta.sealed", "garbage");
    // The underscore alone makes this name an invalid id, so the folder is passed over.
    std::filesystem::create_directories(root() / "not-an-id_");

    EXPECT_THAT(listedIDs(), ElementsAre(third.id, second.id, first.id));
    // The listing above has already written the added rows to the file, behind the row that was
    // there.
    std::vector<std::string> written = indexIDs();
    EXPECT_EQ(std::set<std::string>(written.begin(), written.end()),
              (std::set<std::string>{first.id, second.id, third.id}));
    EXPECT_EQ(written.front(), second.id) << "rows of the file first";
    EXPECT_TRUE(std::filesystem::exists(folderOf("abc") / "meta.sealed"));
}

TEST_F(RecordingStoreTest, ARecordCopiedUnderAnotherFolderListsOnceUnderTheFolderName) {
    const Recording original = made(Date{100});
    const std::string copy = "abcdef";
    std::filesystem::create_directories(folderOf(copy));
    // The copied record still carries the original's id inside, so the folder name and the stored
    // id disagree.
    std::filesystem::copy_file(folderOf(original.id) / "meta.sealed",
                               folderOf(copy) / "meta.sealed");

    // Both records have the same date, so their order is left open.
    EXPECT_THAT(listedIDs(), ::testing::UnorderedElementsAre(original.id, copy));
    // Taken after the first listing, which added the copy's row. Later listings must find nothing
    // to add: a row kept under the id inside the record would leave the copy's folder looking
    // unlisted each time.
    const std::string index = ScratchFolder::read(root() / "index.sealed");
    for (int listing = 0; listing < 3; ++listing) {
        EXPECT_EQ(store_->summaries().size(), 2u);
    }
    EXPECT_EQ(ScratchFolder::read(root() / "index.sealed"), index) << "the index was rewritten";
    EXPECT_EQ(store_->load(copy)->id, copy);
    // An update through the copy writes to the copy's own folder, so the original keeps its title.
    EXPECT_EQ(store_->update(copy, [](Recording& r) { r.title = "Copy"; })->id, copy);
    EXPECT_EQ(store_->load(original.id)->title, "Meeting");
}

TEST_F(RecordingStoreTest, ARowLeftStaleByAnInterruptedRefreshIsReadAgainFromItsRecord) {
    const Recording other = made(Date{100});
    const Recording recording = made(Date{200}, 1, RecordingState::processing);
    const std::filesystem::path index = root() / "index.sealed";
    // This index still has the row that says processing; it is put back below, once the record
    // says ready.
    const std::string staleIndex = ScratchFolder::read(index);
    store_->update(recording.id, [](Recording& r) { r.state = RecordingState::ready; });
    // The program ended after the record's write, before its row's.
    ScratchFolder::write(index, staleIndex);
    const auto recordTime =
        std::filesystem::last_write_time(folderOf(recording.id) / "meta.sealed");
    // File times are set by hand because the index has just been written and would otherwise look
    // newer than the record. If the record is written at T, the index is at T - 1 s and the other
    // record at T - 2 s, so only the updated recording is newer than the index.
    std::filesystem::last_write_time(index, recordTime - std::chrono::seconds(1));
    std::filesystem::last_write_time(folderOf(other.id) / "meta.sealed",
                                     recordTime - std::chrono::seconds(2));

    const std::vector<RecordingSummary> rows = store_->summaries();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, recording.id);
    EXPECT_EQ(rows[0].state, RecordingState::ready);
    EXPECT_EQ(rows[1], RecordingSummary(*store_->load(other.id)));
    // The index itself is mended, so the next listing opens nothing.
    std::vector<RecordingSummary> written =
        recordingSummariesFromJson(SealedFile{index, box_}.load());
    // The file keeps its rows in order of writing, so they are sorted before being compared with a
    // listing.
    sortNewestFirst(written);
    EXPECT_EQ(written, rows);
    EXPECT_NE(ScratchFolder::read(index), staleIndex);

    // Audio retention sees the settled recording.
    clock_->setDate(Date{200 + 31 * 86'400});
    EXPECT_EQ(store_->expireAudio(30), 2);
}

TEST_F(RecordingStoreTest, ARowGoesOnlyWithItsRecord) {
    const Recording kept = made(Date{100});
    const Recording old = made(Date{200});
    const Recording stuck = made(Date{300});
    // Only the folder of one recording refuses to go; the other paths are really removed, so the
    // rest of the store behaves as usual.
    store_->setRemovalForTesting([&](const std::filesystem::path& path) {
        if (path == folderOf(stuck.id)) {
            throw std::filesystem::filesystem_error(
                "cannot remove", path, std::make_error_code(std::errc::device_or_resource_busy));
        }
        std::filesystem::remove_all(path);
    });
    // The failure reaches the caller, and both the record and its row survive. Dropping the row
    // first would hide a recording that is still on disk.
    EXPECT_THROW(store_->deleteRecording(stuck.id), std::filesystem::filesystem_error);
    EXPECT_TRUE(store_->load(stuck.id));
    EXPECT_THAT(listedIDs(), ElementsAre(stuck.id, old.id, kept.id));

    // Retention deletes what it can and leaves out the id it could not delete.
    clock_->setDate(Date{400 + 30 * 86'400});
    const std::vector<std::string> deleted = store_->deleteExpired(30, std::nullopt, {});
    // One failed deletion does not stop the sweep: the stuck recording is the newest and comes
    // first, yet the two after it are deleted and reported.
    EXPECT_THAT(deleted, ElementsAre(old.id, kept.id));
    EXPECT_THAT(listedIDs(), ElementsAre(stuck.id));

    // A folder that is already gone is no failure.
    std::filesystem::remove_all(folderOf(stuck.id));
    // An empty function takes the throwing removal away again.
    store_->setRemovalForTesting({});
    store_->deleteRecording(stuck.id);
    EXPECT_THAT(listedIDs(), IsEmpty());
}

TEST_F(RecordingStoreTest, RemovingAudioMarksFirstThenReportsAFileItCouldNotRemove) {
    const Recording recording = made(Date{100}, 3);
    std::vector<std::string> tried;
    store_->setRemovalForTesting([&](const std::filesystem::path& path) {
        // The name is noted before the throw, so the list shows every attempt, including the one
        // that failed.
        tried.push_back(path.filename().string());
        if (path.filename() == "part-1.audio") {
            throw std::filesystem::filesystem_error(
                "cannot remove", path, std::make_error_code(std::errc::permission_denied));
        }
        std::filesystem::remove_all(path);
    });
    // The exception comes only after the remaining files were tried: part 2 is removed although
    // part 1 failed before it.
    EXPECT_THROW(store_->removeAudio(recording.id), std::filesystem::filesystem_error);
    EXPECT_THAT(tried, ElementsAre("part-0.audio", "part-1.audio", "part-2.audio"));
    EXPECT_THAT(ScratchFolder::names(folderOf(recording.id)),
                ElementsAre("meta.sealed", "part-1.audio"));
    const Recording marked = *store_->load(recording.id);
    // The marks are in the record despite the failure. Because they are written before files are
    // removed, an interruption can leave unused audio behind but no record that promises audio
    // already gone.
    EXPECT_TRUE(marked.audioExpired);
    for (const RecordingPart& part : marked.parts) EXPECT_TRUE(part.audioUnavailable);
    EXPECT_FALSE(store_->summaries().at(0).hasAudio);

    // Parts whose audio was never stored here are no failure.
    store_->setRemovalForTesting({});
    EXPECT_NO_THROW(store_->removeAudio(recording.id));
    // A well-formed id without a recording is quiet as well.
    EXPECT_NO_THROW(store_->removeAudio("0000"));
}

TEST_F(RecordingStoreTest, LeftoversOfKilledWritesGoAfterTheGrace) {
    // Its record lists parts 0 and 1, so the files for parts 2 and 3 written below belong to no
    // entry.
    const Recording kept = made(Date{100}, 2);
    const Recording expired = made(Date{200}, 1);
    // Marked expired, but a kill came before its audio went.
    store_->update(expired.id, [](Recording& recording) { recording.audioExpired = true; });
    const Recording damaged = made(Date{300}, 1);
    ScratchFolder::write(folderOf(damaged.id) / "meta.sealed", "garbage");
    const std::string orphanID = "abcd-0123";
    std::filesystem::create_directories(folderOf(orphanID));

    // A part a kill kept from its record, temporaries of killed writes, and a part whose record
    // may still be on its way.
    ScratchFolder::write(folderOf(kept.id) / "part-2.audio", "sealed audio");
    ScratchFolder::write(folderOf(kept.id) / "part-3.audio", "sealed audio");
    ScratchFolder::write(folderOf(kept.id) / ".meta.sealed.tmp-Old123", "partial");
    ScratchFolder::write(folderOf(kept.id) / ".part-4.audio.tmp-Old456", "partial");
    ScratchFolder::write(root() / ".index.sealed.tmp-Old789", "partial");
    ScratchFolder::write(folderOf(damaged.id) / "part-1.audio", "sealed audio");
    ScratchFolder::write(folderOf(orphanID) / "part-0.audio", "sealed audio");
    ScratchFolder::write(folderOf(orphanID) / "notes.txt", "not ours");
    // The files carry real modification times, so the sweep is given the system clock's time and
    // not that of the fixture's clock.
    const auto now = std::chrono::system_clock::now();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
        if (!entry.is_regular_file()) continue;
        // Everything is made one second older than the grace, listed audio and records included,
        // so what survives does so by its role and not by its age. Part 3 alone is a minute old
        // and still within the grace.
        ScratchFolder::setModified(entry.path(), entry.path().filename() == "part-3.audio"
                                                     ? now - std::chrono::minutes(1)
                                                     : now - staleTemporaryAge - 1s);
    }

    store_->removeLeftovers(now);

    EXPECT_THAT(
        ScratchFolder::names(root()),
        ::testing::UnorderedElementsAre("index.sealed", kept.id, expired.id, damaged.id, orphanID));
    // Part 2 and the temporaries are gone. Part 3 is equally unlisted but too recent to be judged.
    EXPECT_THAT(ScratchFolder::names(folderOf(kept.id)),
                ::testing::UnorderedElementsAre("meta.sealed", "part-0.audio", "part-1.audio",
                                                "part-3.audio"));
    // The audio goes although the record lists it, which finishes the interrupted expiry.
    EXPECT_THAT(ScratchFolder::names(folderOf(expired.id)), ElementsAre("meta.sealed"));
    // An unreadable record cannot tell which parts it lists, so all audio beside it is kept.
    EXPECT_THAT(ScratchFolder::names(folderOf(damaged.id)),
                ::testing::UnorderedElementsAre("meta.sealed", "part-0.audio", "part-1.audio"));
    // Without any record the old part is a leftover, but a file that is not named like a part is
    // left alone, and its folder with it.
    EXPECT_THAT(ScratchFolder::names(folderOf(orphanID)), ElementsAre("notes.txt"));
    EXPECT_EQ(store_->partAudio(kept.id, 1), audioOf(10, 1));
}

TEST_F(RecordingStoreTest, AudioRetentionTakesOnlySettledRecordingsOlderThanTheCutoff) {
    // Dates are in seconds. Now is day 100 and the cutoff is day 93, that is 8,640,000 - 604,800 =
    // 8,035,200.
    const double now = 100 * 86'400;
    const double cutoff = now - 7 * 86'400;
    struct Case {
        const char* name;
        double createdAt;
        RecordingState state;
        std::function<void(Recording&)> change;
        bool expired;
    };
    // Only the first two cases expire. A recording must be strictly older than the cutoff, be
    // ready or failed, have no job, and still have audio that is not marked expired.
    const Case cases[] = {
        {"ready, older", cutoff - 1, RecordingState::ready, {}, true},
        {"failed, older", cutoff - 1, RecordingState::failed, {}, true},
        {"exactly at the cutoff", cutoff, RecordingState::ready, {}, false},
        {"newer", cutoff + 1, RecordingState::ready, {}, false},
        {"with a job", cutoff - 1, RecordingState::ready,
         [](Recording& r) { r.job = jobOf("transcribe"); }, false},
        {"processing", cutoff - 1, RecordingState::processing, {}, false},
        {"recording", cutoff - 1, RecordingState::recording, {}, false},
        {"no audio", cutoff - 1, RecordingState::ready,
         [](Recording& r) {
             for (RecordingPart& part : r.parts) part.audioUnavailable = true;
         },
         false},
        {"already expired", cutoff - 1, RecordingState::ready,
         [](Recording& r) { r.audioExpired = true; }, false},
    };
    // The pointers refer to the table above, which outlives this list, so each recording can be
    // checked against its case later.
    std::vector<std::pair<const Case*, std::string>> made_;
    for (const Case& c : cases) {
        Recording recording = made(Date{c.createdAt}, 2, c.state);
        // Most cases have no change, and calling an empty std::function would throw.
        if (c.change) store_->update(recording.id, c.change);
        made_.emplace_back(&c, recording.id);
    }
    // Zero or negative days expire nothing. Both run before the real sweep, while there are still
    // recordings old enough to be taken.
    EXPECT_EQ(store_->expireAudio(0, Date{now}), 0);
    EXPECT_EQ(store_->expireAudio(-7, Date{now}), 0);
    EXPECT_EQ(store_->expireAudio(7, Date{now}), 2);
    for (const auto& [c, id] : made_) {
        SCOPED_TRACE(c->name);
        const Recording after = *store_->load(id);
        if (c->expired) {
            EXPECT_TRUE(after.audioExpired);
            EXPECT_EQ(store_->partAudio(id, 0), std::nullopt);
            EXPECT_THAT(ScratchFolder::names(folderOf(id)), ElementsAre("meta.sealed"));
        } else {
            // The record and both audio files remain, even where the record already says that the
            // audio is unavailable or expired: the sweep does not touch recordings it does not
            // pick.
            EXPECT_EQ(ScratchFolder::names(folderOf(id)).size(), 3u);
        }
    }

    // The clock stands for now when no date is given; a recording whose record went after the
    // listing still counts.
    clock_->setDate(Date{now});
    const Recording late = made(Date{cutoff - 1});
    // The row in the index is still there and qualifies, so the recording is counted although its
    // record can no longer be read. Those expired earlier are not counted twice.
    std::filesystem::remove(folderOf(late.id) / "meta.sealed");
    EXPECT_EQ(store_->expireAudio(7), 1);
}

TEST_F(RecordingStoreTest, TextRetentionAsksTheSkipTestAndTheRecordItself) {
    const Recording readyOld = made(Date{10});
    const Recording failedOld = made(Date{20}, 1, RecordingState::failed);
    const Recording skipped = made(Date{30});
    const Recording busy = made(Date{40}, 1, RecordingState::processing);
    const Recording young = made(Date{90 * 86'400});
    // With 30 days of retention the cutoff is day 70. The first four recordings date from the
    // first minute and the young one from day 90.
    const Date now{100 * 86'400};

    // Zero days turns the deletion off instead of making everything expire.
    EXPECT_THAT(store_->deleteExpired(0, now, {}), IsEmpty());
    std::vector<std::string> asked;
    const std::vector<std::string> deleted =
        store_->deleteExpired(30, now, [&](const std::string& id) {
            asked.push_back(id);
            // Called without the store's lock: the store may be used from here.
            EXPECT_TRUE(store_->load(id));
            // Returning true keeps the recording, even though it is old enough and settled.
            return id == skipped.id;
        });
    EXPECT_THAT(deleted, ElementsAre(failedOld.id, readyOld.id));
    // The test is asked from newest to oldest and only about candidates: the busy and the young
    // recording are ruled out before it is called.
    EXPECT_THAT(asked, ElementsAre(skipped.id, failedOld.id, readyOld.id));
    EXPECT_THAT(listedIDs(), ElementsAre(young.id, busy.id, skipped.id));
}

TEST_F(RecordingStoreTest, UpdatesApplyToTheFreshRecordOnly) {
    const Recording recording = made(Date{5}, 2);
    // The title is changed before the throw, so this shows that the mutation works on a copy that
    // is written only when it returns normally.
    EXPECT_THROW(store_->update(recording.id,
                                [](Recording& r) {
                                    r.title = "lost";
                                    throw std::runtime_error("refused");
                                }),
                 std::runtime_error);
    EXPECT_EQ(*store_->load(recording.id), recording);

    // The id names the folder; a mutation cannot move the record out of it.
    EXPECT_EQ(store_->update(recording.id, [](Recording& r) { r.id = "../elsewhere"; })->id,
              recording.id);
    EXPECT_THAT(ScratchFolder::names(root()), ElementsAre(recording.id, "index.sealed"));

    // Index 5 is out of range for two parts. The mutation does not run, and the record comes back
    // as it was rather than as absent.
    const std::optional<Recording> unchanged =
        store_->updatePart(recording.id, 5, [](RecordingPart& part) { part.text = "never"; });
    EXPECT_EQ(unchanged, recording);
    const std::optional<Recording> written =
        store_->updatePart(recording.id, 1, [](RecordingPart& part) { part.text = "said"; });
    EXPECT_EQ(written->parts[1].text, "said");
    // The row is refreshed together with the record, so the listing shows the new text at once.
    EXPECT_EQ(store_->summaries().at(0).snippet, "said");
    // Without a date the recording gets the time of the store's clock.
    EXPECT_EQ(
        store_->create("Fresh", RecordingSource::recording, std::nullopt, RecordingState::recording)
            .createdAt,
        clock_->date());
}

TEST_F(RecordingStoreTest, AfterErasureWritesFailAndNothingIsCreated) {
    const Recording recording = made(Date{5});
    const std::string id = recording.id;
    // The mark comes before the removal, so that no write can slip in between and create the
    // folder again.
    store_->markErased();
    store_->removeAll();
    EXPECT_FALSE(std::filesystem::exists(root()));

    const Bytes audio = audioOf(4);
    // Each call is a separate function because the first exception would otherwise end the list
    // and leave the others untried.
    const std::function<void()> writes[] = {
        [&] {
            store_->create("Late", RecordingSource::imported, std::nullopt,
                           RecordingState::processing);
        },
        [&] { store_->update(id, [](Recording&) {}); },
        [&] { store_->updatePart(id, 0, [](RecordingPart&) {}); },
        [&] { store_->appendPart(id, audio, 0, 1); },
        [&] {
            store_->addCloudRecording("abc", "C", Date{1}, "t", {{0, 1}});
        },
        [&] { store_->writePartAudio(id, 0, audio); },
        [&] { store_->deleteRecording(id); },
        [&] { store_->removeAudio(id); },
    };
    // Deleting and removing audio are refused too, though both are quiet for an unknown id while
    // the account is still in place.
    for (const auto& write : writes) EXPECT_EQ(apiOutcome(write), "401 account_changed");
    // Listings and retention sweeps do not throw after erasure; they find nothing, and the last
    // check shows that none of the calls created the folder again.
    EXPECT_THAT(store_->summaries(), IsEmpty());
    EXPECT_EQ(store_->expireAudio(7), 0);
    EXPECT_THAT(store_->deleteExpired(30, std::nullopt, {}), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(root()));
}

}  // namespace
}  // namespace dovra::test
