// The cloud audio of recordings between two devices of one account against a stand-in run as a
// child: upload, listing into cloud-only recordings, download, deletion, and the pass's limits.

#include "AudioSyncHttpSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace dovra::test {
namespace {

// Drives whole audio passes and downloads on devices that share one client, one account and one
// clock but keep separate folders and stores. A recording made on one device goes up with pass();
// pullMemo then takes the place of text sync on another device, whose next pass lists the cloud
// parts and whose download() fetches them. Scripted answers stand in for the service at chosen
// paths, and the checks read the recorded requests as well as the stored state. Request counts run
// on through a test until reset(), so later expectations include the earlier requests. The tests
// move the clock themselves, which makes waits exact to the millisecond.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

json notFound() { return {{"error", "not_found"}}; }

TEST_F(AudioSyncHttpTest, ARecordingTravelsToTheOtherDeviceAndComesDownWithAGonePart) {
    Device laptop = device("laptop");
    Device desktop = device("desktop");
    // Three parts of 42,000 ms each, larger than the 1000 bytes record() appends first, so their
    // audio is written over in full. record() also stores memo revision 1, which the upload
    // depends on.
    const std::string id = record(laptop, {5000, 7000, 9000}, 42'000);
    const std::int64_t created = nowMs() - 2 * kHour;
    pullMemo(desktop, id, "\n\nWeekly planning with the design team and everyone else\nmore",
             created);

    laptop.pass();
    EXPECT_EQ(queries(kPut), (std::vector<std::string>{"memo=" + id + "&part=0&ms=42000",
                                                       "memo=" + id + "&part=1&ms=42000",
                                                       "memo=" + id + "&part=2&ms=42000"}));
    EXPECT_EQ(standin().requests(kPut).front().header("content-type"), "audio/mp4");
    for (const RecordingPart& part : laptop.recording(id).parts) {
        // The mark is the epoch as text; device() adopted epoch 1. It is what keeps the second
        // pass below from sending these parts again.
        EXPECT_EQ(part.uploadedEpoch, "1");
    }
    EXPECT_EQ(laptop.audio->available(), true);
    EXPECT_EQ(laptop.audio->lastError(), "");
    laptop.pass();
    EXPECT_EQ(count(kPut), 3u) << "uploaded parts are not sent again";

    desktop.pass();
    ASSERT_EQ(count(kList), 1u);
    const Recording cloud = desktop.recording(id);
    EXPECT_EQ(cloud.source, RecordingSource::cloud);
    // The title comes from the first line with text, so the two leading line breaks are skipped.
    // It stops after 40 characters, which here falls just before "everyone".
    EXPECT_EQ(cloud.title, "Weekly planning with the design team and");
    // The memo was dated two hours before the clock, so a recording stamped with the time of the
    // pass would fail here.
    EXPECT_EQ(cloud.createdAt.millisecondsSince1970(), created);
    ASSERT_EQ(cloud.parts.size(), 3u);
    for (const RecordingPart& part : cloud.parts) EXPECT_TRUE(part.remote);
    EXPECT_FALSE(desktop.history->entry(id)) << "the entry became the recording";
    // Making the recording and dropping the history entry ran inside one call of the suppressing
    // callback, so the engine would not queue either as a local edit.
    EXPECT_EQ(desktop.suppressedChanges, 1);
    // This stamp starts the six-hour wait before the same memo is listed again.
    EXPECT_EQ(desktop.state().cloudAudioChecked.at(id), nowMs());

    // The service lost the middle part meanwhile.
    standin().script(json::array({{{"path", kGet}, {"then", "serve"}},
                                  {{"path", kGet}, {"status", 404}, {"json", notFound()}},
                                  {{"path", kGet}, {"then", "serve"}}}));
    // The result counts the parts that came and the parts that are gone. A 404 for one part does
    // not end the download: parts 0 and 2 arrive and part 1 is counted as gone, giving 2 and 1.
    EXPECT_EQ(desktop.audio->download(id, {}), (AudioDownloadResult{2, 1}));
    const Recording fetched = desktop.recording(id);
    // A downloaded part carries the current epoch as if it had been uploaded from here, which
    // stops the next pass from sending it back.
    EXPECT_EQ(fetched.parts[0].uploadedEpoch, "1");
    EXPECT_FALSE(fetched.parts[0].remote);
    // A gone part loses its remote flag too. If it stayed remote, every later download would ask
    // for it again.
    EXPECT_TRUE(fetched.parts[1].audioUnavailable);
    EXPECT_FALSE(fetched.parts[1].remote);
    EXPECT_EQ(fetched.parts[2].uploadedEpoch, "1");
    EXPECT_EQ(desktop.recordings->partAudio(id, 0), laptop.recordings->partAudio(id, 0));
    EXPECT_EQ(desktop.recordings->partAudio(id, 2), laptop.recordings->partAudio(id, 2));
    EXPECT_FALSE(desktop.recordings->partAudio(id, 1));

    // The desktop knows the memo too now; what came down is not sent back.
    desktop.sync->recordRev("memo", id, 1);
    // With the memo revision recorded, an unknown memo can no longer be the reason for sending
    // nothing, so an unchanged count of puts shows that the marks on the parts hold the upload
    // back.
    desktop.pass();
    EXPECT_EQ(count(kPut), 3u);
    EXPECT_EQ(desktop.audio->download(id, {}), (AudioDownloadResult{0, 0}));
    EXPECT_EQ(count(kGet), 3u) << "no remote part left, no request";
}

TEST_F(AudioSyncHttpTest, ARecordingUploadedOverTwoPassesGainsItsLaterPartsElsewhere) {
    Device laptop = device("laptop");
    Device desktop = device("desktop");
    // Thirteen parts of 100 bytes stay far below the byte limit, so it is the limit of twelve
    // parts that splits the upload.
    const std::string id = record(laptop, std::vector<std::size_t>(13, 100), 1000);
    pullMemo(desktop, id, "Standup", nowMs());

    laptop.pass();
    EXPECT_EQ(count(kPut), 12u) << "twelve parts a pass";
    desktop.pass();
    // The desktop lists between the two uploads and so builds its recording from an incomplete
    // cloud copy. The thirteenth part can reach it only through a later listing.
    EXPECT_EQ(desktop.recording(id).parts.size(), 12u);

    laptop.pass();
    EXPECT_EQ(count(kPut), 13u);
    EXPECT_EQ(queries(kPut).back(), "memo=" + id + "&part=12&ms=1000");

    // One minute short of six hours. The next step adds that minute, so the second listing happens
    // at exactly 6 h and the limit itself counts as due.
    advanceMs(6 * kHour - 60'000);
    desktop.pass();
    EXPECT_EQ(count(kList), 1u) << "listed 5 h 59 min ago";
    advanceMs(60'000);
    desktop.pass();
    ASSERT_EQ(count(kList), 2u) << "a cloud-only recording is listed again after 6 h";
    const Recording grown = desktop.recording(id);
    ASSERT_EQ(grown.parts.size(), 13u);
    EXPECT_EQ(grown.parts[12].file, "part-12.audio");
    EXPECT_TRUE(grown.parts[12].remote);
    // Starts are summed from the lengths of the parts before: twelve parts of 1000 ms put the new
    // one at 12,000 ms.
    EXPECT_EQ(grown.parts[12].startMs, 12'000);
    EXPECT_EQ(desktop.audio->download(id, {}), (AudioDownloadResult{13, 0}));
    EXPECT_EQ(desktop.recordings->partAudio(id, 12), laptop.recordings->partAudio(id, 12));

    // The laptop's own recording is only marked as listed there.
    pullMemo(laptop, id, "Standup", nowMs());
    laptop.pass();
    // No list request went out, because a recording made here needs no cloud copy; the check time
    // is stamped all the same, so the memo is not taken up again at once.
    EXPECT_EQ(count(kList), 2u);
    EXPECT_EQ(laptop.state().cloudAudioChecked.at(id), nowMs());
}

TEST_F(AudioSyncHttpTest, ACloudRecordingWithAGapAsksForPartsByTheirNumbers) {
    Device laptop = device("laptop");
    Device desktop = device("desktop");
    const std::string id = record(laptop, {300, 400, 500}, 2000);
    // The middle part's audio is gone on the laptop: only 0 and 2 reach the cloud.
    laptop.recordings->updatePart(id, 1, [](RecordingPart& p) { p.audioUnavailable = true; });
    laptop.pass();
    // The cloud keeps the laptop's own numbers, 0 and 2, without closing the gap. The sizes 300
    // and 500 confirm that the first and third parts went up.
    EXPECT_EQ(cloudParts(id),
              json({{"0", {{"ms", 2000}, {"bytes", 300}}}, {"2", {{"ms", 2000}, {"bytes", 500}}}}));

    pullMemo(desktop, id, "Review", nowMs());
    desktop.pass();
    const Recording cloud = desktop.recording(id);
    ASSERT_EQ(cloud.parts.size(), 2u);
    // Position and number differ from here on: the desktop's second part sits at index 1 but is
    // cloud part 2, and its file name carries that number.
    EXPECT_EQ(cloud.parts[1].file, "part-2.audio");
    EXPECT_EQ(desktop.audio->download(id, {}), (AudioDownloadResult{2, 0}));
    // The request names part 2 for the part at index 1. Asking by index would request part 1,
    // which the cloud does not hold.
    EXPECT_EQ(queries(kGet),
              (std::vector<std::string>{"memo=" + id + "&part=0", "memo=" + id + "&part=2"}));
    EXPECT_EQ(desktop.recordings->partAudio(id, 1), laptop.recordings->partAudio(id, 2));

    // Once it holds the desktop's memo revision, the desktop re-uploads under the same numbers
    // after an epoch change.
    desktop.sync->recordRev("memo", id, 1);
    // The parts are marked with epoch 1, so after the change to epoch 2 they count as not uploaded
    // and are due again.
    desktop.sync->adoptEpoch({"memo", "audio"}, 2);
    desktop.sync->recordRev("memo", id, 1);
    // The reset empties the request record, so the put and list counts below start at zero. The
    // token is set again so that the client is still accepted.
    standin().reset();
    standin().setTokens({"token"});
    desktop.pass();
    EXPECT_EQ(queries(kPut), (std::vector<std::string>{"memo=" + id + "&part=0&ms=2000",
                                                       "memo=" + id + "&part=2&ms=2000"}));
    EXPECT_EQ(desktop.recording(id).parts[1].uploadedEpoch, "2");

    // The user removed the audio here: a part uploaded later elsewhere does not bring it back.
    desktop.recordings->removeAudio(id);
    // Part 1 fills the old gap in the cloud, so a listing would have something new to add to the
    // desktop's recording.
    putCloud(id, 1, audioBytes(10, 9));
    const std::int64_t pulled = nowMs();
    // Only the pulled mark is set here, without the history entry pullMemo would add, since the
    // memo already has its recording on this device.
    desktop.sync->update([&](SyncState& state) { state.pulledMemos[id] = pulled; });
    advanceMs(6 * kHour);
    desktop.pass();
    // Six hours have passed and the memo is marked as pulled, yet nothing is listed, because the
    // audio was removed on this device. The memo is still stamped as checked, as the last line
    // shows.
    EXPECT_EQ(count(kList), 0u);
    EXPECT_EQ(desktop.recording(id).parts.size(), 2u);
    EXPECT_EQ(desktop.state().cloudAudioChecked.at(id), nowMs());
}

TEST_F(AudioSyncHttpTest, ADownloadFailingMidwayKeepsWhatCameAndThrows) {
    Device laptop = device("laptop");
    Device desktop = device("desktop");
    const std::string id = record(laptop, {100, 200, 300, 400}, 1000);
    laptop.pass();
    pullMemo(desktop, id, "Four parts", nowMs());
    desktop.pass();

    // The first two gets are served and the third fails, so parts 0 and 1 arrive, part 2 gets the
    // 500 and part 3 is not reached.
    standin().script(
        json::array({{{"path", kGet}, {"then", "serve"}, {"times", 2}},
                     {{"path", kGet}, {"status", 500}, {"json", {{"error", "boom"}}}}}));
    // Unlike a 404 for a part, a server failure leaves download() as an exception, which
    // syncOutcomeOf turns into text.
    EXPECT_EQ(syncOutcomeOf([&] { desktop.audio->download(id, {}); }), "500 boom");
    std::vector<bool> remote;
    for (const RecordingPart& part : desktop.recording(id).parts) remote.push_back(part.remote);
    // Each part is stored as it arrives, so the failure costs only the parts still remote. The
    // download at the end of the test therefore fetches two parts, not four.
    EXPECT_EQ(remote, (std::vector<bool>{false, false, true, true}));

    // An account that is no longer current ends the work as "stopped", while a stop request on the
    // token ends it as "cancelled". The flag is set back in between so that the second case meets
    // only the token.
    desktop.current->store(false);
    EXPECT_EQ(syncOutcomeOf([&] { desktop.audio->download(id, {}); }), "stopped");
    desktop.current->store(true);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(syncOutcomeOf([&] { desktop.audio->download(id, stopped.get_token()); }),
              "cancelled");
    EXPECT_EQ(desktop.audio->download(id, {}), (AudioDownloadResult{2, 0}));
}

TEST_F(AudioSyncHttpTest, ARefusedDeletionWaitsWhileTheOthersAndThePassGoOn) {
    Device laptop = device("laptop");
    // putCloud places the id in the query as it is, so "a%26b" is the encoded form of the id
    // "a&b". The memo "a" is there to catch an unescaped ampersand, which would delete "a"
    // instead.
    for (const char* memo : {"aa", "bad", "cc", "a%26b", "a"}) putCloud(memo, 0, audioBytes(10, 1));
    // putCloud uses the same path as a real upload, so the puts made by the setup have to be taken
    // off the later count.
    const std::size_t putsBefore = count(kPut);
    record(laptop, {100}, 1000);
    laptop.audio->scheduleDelete("aa");
    laptop.audio->scheduleDelete("bad");
    laptop.audio->scheduleDelete("cc");
    laptop.audio->scheduleDelete("a&b");
    // Scheduling "aa" a second time adds nothing: the list keeps the first mention and the order
    // in which the ids came.
    laptop.audio->scheduleDelete("aa");
    EXPECT_EQ(laptop.state().audioDeletePending,
              (std::vector<std::string>{"aa", "bad", "cc", "a&b"}));

    // "bad" is refused with 404 every time it is asked for.
    auto refuseBad = [&](int before, int after) {
        // Scripted answers are taken in request order, so the refusal must stand where "bad"
        // stands in the pending list, with one served answer for each id before and after it.
        json scripts = json::array();
        for (int i = 0; i < before; ++i) scripts.push_back({{"path", kDelete}, {"then", "serve"}});
        scripts.push_back({{"path", kDelete}, {"status", 404}, {"json", notFound()}});
        for (int i = 0; i < after; ++i) scripts.push_back({{"path", kDelete}, {"then", "serve"}});
        standin().script(scripts);
    };
    // The pending order is aa, bad, cc, a&b: one id before the refused one and two after it.
    refuseBad(1, 2);
    laptop.pass();
    EXPECT_EQ(queries(kDelete),
              (std::vector<std::string>{"memo=aa", "memo=bad", "memo=cc", "memo=a%26b"}));
    // A 404 does not count as already deleted here; the id stays for a later pass, while the ids
    // after it are still handled.
    EXPECT_EQ(laptop.state().audioDeletePending, (std::vector<std::string>{"bad"}));
    for (const char* gone : {"aa", "cc", "a&b"})
        EXPECT_EQ(cloudParts(gone), json::object()) << gone;
    EXPECT_NE(cloudParts("a"), json::object()) << "\"a&b\" is one memo id";
    EXPECT_EQ(count(kPut), putsBefore + 1) << "the pass went on with its upload";
    EXPECT_EQ(laptop.state().audioBackoffUntil, 0);
    // The refusal remains visible as the last error although the rest of the pass succeeded, and
    // it sets no backoff.
    EXPECT_EQ(laptop.audio->lastError(), "not_found");

    laptop.audio->scheduleDelete("dd");
    // Now "bad" comes first, being left over from the pass before, and "dd" follows it.
    refuseBad(0, 1);
    laptop.pass();
    EXPECT_EQ(laptop.state().audioDeletePending, (std::vector<std::string>{"bad"}));
    EXPECT_EQ(laptop.audio->lastError(), "not_found");

    // 400 counts as done; a server failure stops the step and keeps the ids after it.
    laptop.audio->scheduleDelete("ee");
    laptop.audio->scheduleDelete("ff");
    // The answers meet the ids in the order bad, ee, ff. "bad" is refused and kept, "ee" is
    // dropped on the 400, and the 500 leaves "ff" waiting.
    standin().script(
        json::array({{{"path", kDelete}, {"status", 404}, {"json", notFound()}},
                     {{"path", kDelete}, {"status", 400}, {"json", {{"error", "invalid_request"}}}},
                     {{"path", kDelete}, {"status", 500}, {"json", {{"error", "boom"}}}}}));
    const std::size_t statusBefore = count(kStatus);
    laptop.pass();
    EXPECT_EQ(laptop.state().audioDeletePending, (std::vector<std::string>{"bad", "ff"}));
    EXPECT_EQ(count(kStatus), statusBefore) << "a failed step ends the pass";
    EXPECT_EQ(laptop.audio->lastError(), "boom");
    laptop.pass();
    EXPECT_TRUE(laptop.state().audioDeletePending.empty());
    EXPECT_EQ(laptop.audio->lastError(), "");
}

TEST_F(AudioSyncHttpTest, PulledMemosAreListedByAge8APassAndOnlyWhenTheyCanBeRecordings) {
    Device desktop = device("desktop");
    const std::string stale = "00000000-0000-0000-0000-0000000000ff";
    // One day beyond the 30-day window, so this memo is neither asked for nor marked.
    pullMemo(desktop, stale, "old", nowMs() - 31 * kDay);
    pullMemo(desktop, "a&b", "a dictation", nowMs() - kDay);
    std::vector<std::string> fresh;
    for (int i = 0; i < 9; ++i) {
        fresh.push_back("00000000-0000-0000-0000-00000000000" + std::to_string(i));
        // Each memo is one second older than the one before, so fresh[0] is the newest and
        // fresh[8] is the ninth, just outside a pass of eight.
        pullMemo(desktop, fresh.back(), "memo " + std::to_string(i), nowMs() - i * 1000);
    }
    // A record here that cannot be read: no cloud recording can replace it.
    std::filesystem::create_directories(desktop.folder / "recordings" / fresh[1]);
    // The folder exists but its record cannot be opened. The cloud does hold audio for this memo,
    // so only the unreadable record stands in the way.
    ScratchFolder::write(desktop.folder / "recordings" / fresh[1] / "meta.sealed", "spoilt");
    putCloud(fresh[1], 0, audioBytes(10, 5), 500);
    // Part 3 is put before part 1, so the later checks also show that parts are ordered by number
    // and not by upload.
    putCloud(fresh[0], 3, audioBytes(10, 3), 500);
    putCloud(fresh[0], 1, audioBytes(10, 4), 700);
    // Each entry breaks one rule: a length of zero, a missing part number, and a part number given
    // as text.
    standin().script(
        {{"path", kList},
         {"json",
          {{"parts", {{{"part", 0}, {"ms", 0}}, {{"ms", 10}}, {{"part", "1"}, {"ms", 5}}}}}}});
    // The first listing answers only parts that must be dropped; it goes to the newest memo.
    desktop.pass();
    std::vector<std::string> asked;
    for (int i = 0; i < 8; ++i) asked.push_back("memo=" + fresh[static_cast<std::size_t>(i)]);
    EXPECT_EQ(queries(kList), asked) << "the 8 newest, never one that is no recording id";
    EXPECT_FALSE(desktop.recordings->load(fresh[0]));
    EXPECT_TRUE(desktop.history->entry(fresh[0])) << "nothing was listed";
    // The ninth memo has no check time yet, which is why the next pass asks for it alone while the
    // other eight wait out their six hours.
    EXPECT_EQ(desktop.state().cloudAudioChecked.count(fresh[8]), 0u);

    desktop.pass();
    EXPECT_EQ(queries(kList).back(), "memo=" + fresh[8]) << "the ninth in the next pass";
    EXPECT_EQ(count(kList), 9u);
    const SyncState state = desktop.state();
    EXPECT_EQ(state.cloudAudioChecked.count("a&b"), 1u) << "marked as listed, unasked";
    EXPECT_EQ(state.cloudAudioChecked.count(stale), 0u) << "older than 30 days";

    advanceMs(6 * kHour);
    desktop.pass();
    const Recording made = desktop.recording(fresh[0]);
    ASSERT_EQ(made.parts.size(), 2u);
    EXPECT_EQ(made.parts[0].file, "part-1.audio");
    EXPECT_EQ(made.parts[1].file, "part-3.audio");
    // Part 1 lasts 700 ms and comes first, so part 3 starts at 700; the missing numbers 0 and 2
    // add no time.
    EXPECT_EQ(made.parts[1].startMs, 700);
    EXPECT_EQ(made.title, "memo 0");
    EXPECT_EQ(made.original, "memo 0");
    EXPECT_TRUE(desktop.history->entry(fresh[1])) << "the entry stays when no recording is made";
    // The memo is stamped even though no recording could be made, so it waits like the others
    // instead of being asked for on every pass.
    EXPECT_EQ(desktop.state().cloudAudioChecked.at(fresh[1]), nowMs());
}

TEST_F(AudioSyncHttpTest, SizeAndCountLimitsOfAPass) {
    // Put counts are totals: secondPass includes the puts of the first. An empty refused list
    // means the case checks no part marks.
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        std::size_t firstPass;   // puts in the first pass
        std::size_t secondPass;  // puts after the second
        std::vector<bool> refused;
    };
    // Both limits include their own value. Eight parts of 2,000,000 bytes make exactly 16,000,000
    // and go in one pass; one more byte would make 16,000,001, so the two single-byte parts wait
    // and raise the total from 8 to 10.
    const std::vector<Case> cases = {
        {"a part of 2,000,000 bytes goes, one more byte is refused unasked",
         {2'000'000, 2'000'001},
         1,
         1,
         {false, true}},
        {"16,000,000 bytes in one pass", std::vector<std::size_t>(8, 2'000'000), 8, 8, {}},
        {"one byte past 16,000,000 waits for the next pass",
         {2'000'000, 2'000'000, 2'000'000, 2'000'000, 2'000'000, 2'000'000, 2'000'000, 2'000'000, 1,
          1},
         8,
         10,
         {}},
        {"thirteen small parts: twelve, then one", std::vector<std::size_t>(13, 10), 12, 13, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty request record and a device in its own folder, named
        // after the case's index, so no count or recording carries over.
        standin().reset();
        standin().setTokens({"token"});
        Device laptop = device(std::string("laptop-") + std::to_string(&c - cases.data()));
        const std::string id = record(laptop, c.sizes, 1000);
        laptop.pass();
        EXPECT_EQ(count(kPut), c.firstPass);
        laptop.pass();
        EXPECT_EQ(count(kPut), c.secondPass);
        EXPECT_EQ(laptop.audio->lastError(), "");
        for (std::size_t i = 0; i < c.refused.size(); ++i) {
            const RecordingPart part = laptop.recording(id).parts[i];
            EXPECT_EQ(part.uploadRefused.has_value(), c.refused[i]) << i;
            if (c.refused[i]) {
                // The part is marked without a request, as the put count of that case stays at 1
                // in both passes.
                EXPECT_EQ(part.uploadRefused, "too_large");
            }
        }
    }
}

TEST_F(AudioSyncHttpTest, PartLengthsAreClampedAndOnlyKnownKeptMemosSend) {
    Device laptop = device("laptop");
    const std::string zero = record(laptop, {10}, 0);
    const std::string longer = record(laptop, {10}, 700'000);
    const std::string unsent = record(laptop, {10}, 1000);
    // record() has stored revision 1, so this sets it back to 0, which means the service does not
    // know the memo. Such audio has to wait.
    laptop.sync->recordRev("memo", unsent, 0);
    const std::string local = record(laptop, {10}, 1000);
    laptop.sync->update([&](SyncState& state) { state.localOnly.push_back(local); });
    laptop.pass();
    std::vector<std::string> sent = queries(kPut);
    // Sorting keeps the check independent of which recording the pass takes first.
    std::sort(sent.begin(), sent.end());
    std::vector<std::string> expected = {"memo=" + zero + "&part=0&ms=1",
                                         "memo=" + longer + "&part=0&ms=600000"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected);

    // The service refuses a part itself: marked, never offered again.
    const std::string refused = record(laptop, {10, 20}, 1000);
    // The first put is refused and the second served, so a refusal marks one part and leaves the
    // next one free to go.
    standin().script(
        json::array({{{"path", kPut}, {"status", 400}, {"json", {{"error", "invalid_part"}}}},
                     {{"path", kPut}, {"then", "serve"}}}));
    laptop.pass();
    EXPECT_EQ(laptop.recording(refused).parts[0].uploadRefused, "invalid_part");
    EXPECT_EQ(laptop.recording(refused).parts[1].uploadedEpoch, "1");
    laptop.pass();
    // Two puts from the clamped recordings and two from this one. The last pass adds none, as the
    // refused part carries its mark.
    EXPECT_EQ(count(kPut), 4u);
}

TEST_F(AudioSyncHttpTest, ServiceErrorsSetTheBackoffAvailabilityAndLastError) {
    struct Case {
        const char* what;
        json answer;             // scripted answer of the status request
        // Counted from the clock at the time of the pass, while the state stores the absolute end
        // of the wait.
        std::int64_t backoffMs;  // 0: none
        std::optional<bool> available;
        std::string lastError;
    };
    // For a 429 the wait is the longer of Retry-After and 60 s, so 30 becomes 60 and 90 stays 90,
    // whatever the error code. The quota code sets its six hours only with another status. An
    // answer that does not say clearly that audio is available turns availability off without an
    // error.
    const std::vector<Case> cases = {
        {"429 asking 30 s waits 60 s",
         {{"status", 429},
          {"json", {{"error", "rate_limited"}}},
          {"headers", {{"Retry-After", "30"}}}},
         60'000,
         std::nullopt,
         "rate_limited"},
        {"429 asking 90 s waits 90 s",
         {{"status", 429},
          {"json", {{"error", "rate_limited"}}},
          {"headers", {{"Retry-After", "90"}}}},
         90'000,
         std::nullopt,
         "rate_limited"},
        {"429 asking nothing waits 60 s",
         {{"status", 429}, {"json", {{"error", "rate_limited"}}}},
         60'000,
         std::nullopt,
         "rate_limited"},
        {"429 with the quota code follows the retry rule",
         {{"status", 429},
          {"json", {{"error", "audio_quota_exceeded"}}},
          {"headers", {{"Retry-After", "90"}}}},
         90'000,
         std::nullopt,
         "audio_quota_exceeded"},
        {"the quota code otherwise waits 6 hours",
         {{"status", 403}, {"json", {{"error", "audio_quota_exceeded"}}}},
         6 * kHour,
         std::nullopt,
         "audio_quota_exceeded"},
        {"503 sets no backoff and turns availability off",
         {{"status", 503}, {"json", {{"error", "unavailable"}}}},
         0,
         false,
         "unavailable"},
        {"an answer without audio", {{"json", json::object()}}, 0, false, ""},
        {"audio with available that is no Boolean",
         {{"json", {{"audio", {{"available", "yes"}}}}}},
         0,
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each case, since a backoff stored by one case would keep the next from
        // asking for the status.
        Device laptop = device(std::string("laptop-") + std::to_string(&c - cases.data()));
        json script = c.answer;
        script["path"] = kStatus;
        standin().script(script);
        laptop.pass();
        EXPECT_EQ(laptop.state().audioBackoffUntil, c.backoffMs == 0 ? 0 : nowMs() + c.backoffMs);
        EXPECT_EQ(laptop.audio->available(), c.available);
        EXPECT_EQ(laptop.audio->lastError(), c.lastError);
    }

    // The quota refusing an upload: the pass ends, the next passes wait 6 hours but still
    // delete; exactly at the end of the wait the pass goes on, one millisecond before it does not.
    standin().setStateDocument("syncLimits", {{"audioLimitBytes", 15}});
    Device laptop = device("quota");
    // With 15 bytes allowed, the first part of 10 fits and the second would make 20, so the quota
    // error comes from an upload and not from the status request.
    record(laptop, {10, 10}, 1000);
    laptop.pass();
    EXPECT_EQ(laptop.audio->lastError(), "audio_quota_exceeded");
    const std::int64_t until = laptop.state().audioBackoffUntil;
    EXPECT_EQ(until, nowMs() + 6 * kHour);
    const std::size_t statusBefore = count(kStatus);
    laptop.audio->scheduleDelete("gone");
    // One millisecond before the end of the wait: the pass still deletes but does not ask for the
    // status.
    advanceMs(6 * kHour - 1);
    laptop.pass();
    EXPECT_EQ(count(kStatus), statusBefore);
    EXPECT_TRUE(laptop.state().audioDeletePending.empty()) << "deletion runs in a backoff";
    advanceMs(1);
    // The limit is raised before the wait ends, so the waiting part fits and the error can clear.
    standin().setStateDocument("syncLimits", {{"audioLimitBytes", 100}});
    laptop.pass();
    EXPECT_EQ(count(kStatus), statusBefore + 1);
    EXPECT_EQ(laptop.audio->lastError(), "");
}

TEST_F(AudioSyncHttpTest, ScopesSignInAndTheAccountBoundThePass) {
    Device laptop = device("laptop");
    record(laptop, {10}, 1000);
    laptop.audio->scheduleDelete("gone");
    // Deletion needs only the audio scope, so "gone" is still removed, while the status request
    // and the uploads also need the memo scope.
    laptop.sync->setScopes({"audio"});
    laptop.pass();
    EXPECT_TRUE(laptop.state().audioDeletePending.empty());
    EXPECT_EQ(count(kStatus), 0u) << "the memo scope is off";
    EXPECT_EQ(laptop.audio->available(), std::nullopt);
    laptop.sync->setScopes({"memo", "audio"});

    standin().script(
        {{"path", kStatus}, {"status", 401}, {"json", {{"error", "unauthorized"}}}, {"times", 2}});
    // A 401 leaves the pass as an exception, unlike the service errors above, which are kept as
    // the last error.
    EXPECT_EQ(syncOutcomeOf([&] { laptop.pass(); }), "401 unauthorized");

    laptop.current->store(false);
    EXPECT_EQ(syncOutcomeOf([&] { laptop.pass(); }), "stopped");
    laptop.current->store(true);
    // The account goes while the upload is on the wire: its answer writes nothing.
    standin().script({{"path", kPut}, {"then", "serve"}, {"hold", true}});
    std::string outcome;
    std::thread pass([&] { outcome = syncOutcomeOf([&] { laptop.pass(); }); });
    standin().waitForHeld(kPut, 1);
    laptop.current->store(false);
    standin().release(kPut);
    pass.join();
    EXPECT_EQ(outcome, "stopped");
    for (const auto& summary : laptop.recordings->summaries()) {
        EXPECT_FALSE(laptop.recording(summary.id).parts[0].uploadedEpoch);
    }
}

}  // namespace
}  // namespace dovra::test
