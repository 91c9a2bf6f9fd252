// A store's read on one thread while another thread's write of the same store is held on the
// disk just before its flush: the read answers with what the last acknowledged write left,
// while the flush is still held; writes queued behind a held one land after it, in order, and
// what was acknowledged is there for an object opened afresh.

#include <chrono>
#include <climits>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/Bytes.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/Json.hpp"
#include "foundation/StoreLock.hpp"
#include "meetings/RecordingStore.hpp"
#include "storage/SecureBox.hpp"
#include "stores/AppStyleStore.hpp"
#include "stores/CustomTextStore.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PendingJob.hpp"
#include "stores/PendingJobStore.hpp"
#include "sync/SyncStore.hpp"
#include "tests/support/MainQueueWatchdog.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "usage/TimeSavedService.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// One store opened on an account folder: its k-th write adds one item, its read counts them.
struct Opened {
    std::function<void(int k)> write;
    std::function<std::size_t()> read;
};

struct StoreCase {
    const char* name;
    // Atomic writes each write makes (a recording's record, then the index).
    int flushesPerWrite;
    std::function<Opened(const std::filesystem::path& account, std::shared_ptr<SecureBox> box)>
        open;
};

// Names the case in a failure's message.
void PrintTo(const StoreCase& store, std::ostream* out) { *out << store.name; }

std::function<bool()> alwaysCurrent() {
    return [] { return true; };
}

const std::vector<StoreCase>& storeCases() {
    static const std::vector<StoreCase> cases = {
        {"History", 1,
         [](const auto& account, auto box) {
             auto store = std::make_shared<HistoryStore>(account, box);
             return Opened{[store](int k) {
                               store->add("take " + std::to_string(k), "dictation",
                                          Date{1000.0 + k});
                           },
                           [store] { return store->entries().size(); }};
         }},
        {"Snippets", 1,
         [](const auto& account, auto box) {
             auto store = std::make_shared<CustomTextStore>(account, box, alwaysCurrent());
             return Opened{[store](int k) {
                               const std::string n = std::to_string(k);
                               store->saveSnippet(std::nullopt, "name " + n, "trigger words " + n,
                                                  "text " + n);
                           },
                           [store] { return store->snippets().size(); }};
         }},
        {"Dictionary", 1,
         [](const auto& account, auto box) {
             auto store = std::make_shared<DictionaryStore>(account, box);
             return Opened{[store](int k) {
                               ASSERT_EQ(store->upsert("term" + std::to_string(k), "", {}, {}),
                                         std::nullopt);
                           },
                           [store] { return store->terms().size(); }};
         }},
        {"AppStyles", 1,
         [](const auto& account, auto box) {
             auto store = std::make_shared<AppStyleStore>(account, box, alwaysCurrent(),
                                                          std::vector<std::string>{"dovra-voice"});
             return Opened{
                 [store](int k) { store->setStyle("editor" + std::to_string(k), "business"); },
                 [store] { return store->entries().size(); }};
         }},
        {"Sync", 1,
         [](const auto& account, auto box) {
             auto store = SyncStore::shared(account, box, [] { return Date{1000}; });
             return Opened{
                 [store](int k) {
                     if (k == 0) store->adoptEpoch({"memo"}, 1);
                     store->enqueue("memo", "m" + std::to_string(k), false, Json{{"text", "t"}});
                 },
                 [store] { return store->pendingCount(); }};
         }},
        {"TimeSaved", 1,
         [](const auto& account, auto box) {
             auto store = TimeSavedService::shared(account, box, nullptr, alwaysCurrent());
             return Opened{
                 [store](int k) {
                     ASSERT_TRUE(store->record("take" + std::to_string(k), 1000, "a few words",
                                               {"en"}, "dictation"));
                 },
                 [store] { return static_cast<std::size_t>(store->view().voiceSeconds); }};
         }},
        {"PendingJobs", 2,
         [](const auto& account, auto box) {
             auto store = std::make_shared<PendingJobStore>(account, box);
             auto id = [](int k) { return "v1.1718000000000.job-" + std::to_string(k); };
             return Opened{[store, id](int k) {
                               PendingJob job;
                               job.requestID = id(k);
                               job.createdAt = Date{1000.0 + k};
                               store->save(job, Bytes{1, 2, 3});
                           },
                           [store, id] {
                               std::size_t kept = 0;
                               for (int k = 0; k < 3; ++k) kept += store->audio(id(k)) ? 1 : 0;
                               return kept;
                           }};
         }},
        {"DictationAudio", 1,
         [](const auto& account, auto box) {
             auto store = std::make_shared<DictationAudioArchive>(account / "dictation-audio", box);
             auto id = [](int k) { return "take-" + std::to_string(k); };
             return Opened{[store, id](int k) {
                               if (k == 0) store->setEnabled(true);
                               ASSERT_TRUE(store->save(Bytes{1, 2, 3}, id(k)));
                           },
                           [store, id] {
                               std::size_t kept = 0;
                               for (int k = 0; k < 3; ++k) kept += store->hasAudio(id(k)) ? 1 : 0;
                               return kept;
                           }};
         }},
        {"Recordings", 2,
         [](const auto& account, auto box) {
             auto store = RecordingStore::shared(account, box, std::make_shared<FakeClock>());
             return Opened{[store](int k) {
                               store->create("meeting " + std::to_string(k),
                                             RecordingSource::recording, Date{1000.0 + k},
                                             RecordingState::ready);
                           },
                           [store] { return store->summaries().size(); }};
         }},
    };
    return cases;
}

class ReadDuringAFlushTest : public ::testing::TestWithParam<StoreCase> {
protected:
    Opened open() { return GetParam().open(account_, box_); }

    // The store's read on a thread of its own; nothing when it has not answered within a bound
    // far beyond any read's time (the hold does not end by itself).
    static std::optional<std::size_t> readOnAnotherThread(const Opened& store) {
        auto read = std::async(std::launch::async, store.read);
        if (read.wait_for(20s) != std::future_status::ready) {
            // Answered only once the test lets the disk go; read.get() would wait for that.
            pending_.push_back(std::move(read));
            return std::nullopt;
        }
        return read.get();
    }

    void TearDown() override { pending_.clear(); }

    test::ScratchFolder scratch_;
    std::filesystem::path account_ = scratch_ / "account";
    std::shared_ptr<SecureBox> box_ = std::make_shared<SecureBox>(randomBytes(32));
    static inline std::vector<std::future<std::size_t>> pending_;
};

TEST_P(ReadDuringAFlushTest, AReadAnswersWhileAnotherThreadsWriteIsHeldInItsFlush) {
    Opened store = open();
    store.write(0);
    bool held = false;
    std::optional<std::size_t> readWhileHeld;
    int flushedWhileReading = -1;
    {
        test::HeldDisk disk;
        std::thread writer([&] { store.write(1); });
        held = disk.waitForArrived(1);
        if (held) {
            readWhileHeld = readOnAnotherThread(store);
            flushedWhileReading = disk.passed();
        }
        disk.release(INT_MAX);
        writer.join();
        pending_.clear();
    }
    ASSERT_TRUE(held) << "the write never reached the disk";
    ASSERT_TRUE(readWhileHeld.has_value()) << "the read waited for the write's flush";
    EXPECT_EQ(flushedWhileReading, 0);
    // What the acknowledged write left, not the one still on the disk.
    EXPECT_EQ(*readWhileHeld, 1u);
    EXPECT_EQ(store.read(), 2u);
}

TEST_P(ReadDuringAFlushTest, TwoWritesInARowLandInOrderAndSurviveAFreshOpening) {
    const int each = GetParam().flushesPerWrite;
    {
        Opened store = open();
        store.write(0);
        bool bothHeld = false;
        std::optional<std::size_t> betweenThem;
        {
            test::HeldDisk disk;
            std::thread first([&] { store.write(1); });
            const bool firstHeld = disk.waitForArrived(1);
            // Started while the first is on the disk: it waits for its turn, then reaches it.
            std::thread second([&] { store.write(2); });
            // Not needed for the outcome; it gives a write that skipped its turn the time to
            // read what the first has not yet published, and so to show.
            std::this_thread::sleep_for(100ms);
            disk.release(each);
            bothHeld = firstHeld && disk.waitForArrived(each + 1);
            first.join();
            if (bothHeld) betweenThem = readOnAnotherThread(store);
            disk.release(INT_MAX);
            second.join();
            pending_.clear();
        }
        ASSERT_TRUE(bothHeld) << "the writes never reached the disk";
        ASSERT_TRUE(betweenThem.has_value()) << "the read waited for the second write's flush";
        EXPECT_EQ(*betweenThem, 2u);
        EXPECT_EQ(store.read(), 3u);
    }
    // Every handle let go: the store is read from its file again. Had the first write landed
    // after the second, its older content would have left two.
    EXPECT_EQ(open().read(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Stores, ReadDuringAFlushTest, ::testing::ValuesIn(storeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoreLockTest, AFileWrittenWithoutTheWritersTurnIsRefused) {
    StoreLock lock;
    {
        std::lock_guard reading(lock);
        EXPECT_THROW(lock.outsideState([] {}), std::logic_error);
    }
    StoreLock::Writing writing(lock);
    bool wrote = false;
    lock.outsideState([&] {
        // The state is free meanwhile: a reader takes it at once.
        std::thread reader([&] {
            const bool free = lock.try_lock();
            EXPECT_TRUE(free);
            if (free) lock.unlock();
        });
        reader.join();
        wrote = true;
    });
    EXPECT_TRUE(wrote);
    // Another thread holds no turn, even while this one does.
    std::thread other([&] { EXPECT_THROW(lock.outsideState([] {}), std::logic_error); });
    other.join();
}

}  // namespace
}  // namespace dovra
