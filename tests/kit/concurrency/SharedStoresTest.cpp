// Parts of the program on several threads reaching one account's store files through the
// stores' shared objects, spelled differently: every acknowledged write stays, and a closed
// store makes way for a new object without losing the one its holders still use.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/Json.hpp"
#include "foundation/PathRegistry.hpp"
#include "storage/SecureBox.hpp"
#include "sync/SyncStore.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "usage/TimeSavedService.hpp"

namespace dovra {
namespace {

constexpr int kParts = 2;
constexpr int kWritesEach = 25;

// The account folder as each part spells it.
std::vector<std::filesystem::path> spellings(const std::filesystem::path& account) {
    return {account, account / "." / ".." / account.filename()};
}

void runParts(const std::function<void(int part, int write)>& write) {
    std::vector<std::thread> parts;
    for (int part = 0; part < kParts; ++part) {
        parts.emplace_back([&write, part] {
            for (int k = 0; k < kWritesEach; ++k) write(part, k);
        });
    }
    for (auto& part : parts) part.join();
}

TEST(SharedStoresTest, TwoPartsOnOneSyncStoreKeepEveryQueuedChange) {
    test::ScratchFolder folder;
    const auto account = folder / "account";
    const auto box = std::make_shared<SecureBox>(randomBytes(32));
    const auto paths = spellings(account);
    auto clock = [] { return Date{1000}; };
    SyncStore::shared(account, box, clock)->adoptEpoch({"memo"}, 1);
    runParts([&](int part, int k) {
        SyncStore::shared(paths[static_cast<std::size_t>(part)], box, clock)
            ->enqueue("memo", "p" + std::to_string(part) + "." + std::to_string(k), false,
                      Json{{"text", "t"}});
    });
    // No handle is left: this open reads the file afresh.
    EXPECT_EQ(SyncStore::shared(account, box, clock)->pendingCount(),
              std::size_t{kParts * kWritesEach});
}

TEST(SharedStoresTest, TwoPartsOnOneTimeSavedFileKeepEveryDictation) {
    test::ScratchFolder folder;
    const auto account = folder / "account";
    const auto box = std::make_shared<SecureBox>(randomBytes(32));
    const auto paths = spellings(account);
    auto current = [] { return true; };
    runParts([&](int part, int k) {
        auto service =
            TimeSavedService::shared(paths[static_cast<std::size_t>(part)], box, nullptr, current);
        EXPECT_TRUE(service->record("p" + std::to_string(part) + "." + std::to_string(k), 1000,
                                    "a few words", {"en"}, "dictation"));
    });
    EXPECT_EQ(TimeSavedService::shared(account, box, nullptr, current)->view().voiceSeconds,
              kParts * kWritesEach);
}

TEST(SharedStoresTest, AClosedStoreIsReplacedWhileItsHoldersKeepIt) {
    test::ScratchFolder folder;
    const auto account = folder / "account";
    const auto box = std::make_shared<SecureBox>(randomBytes(32));
    auto clock = [] { return Date{1000}; };
    std::shared_ptr<SyncStore> first = SyncStore::shared(account, box, clock);
    first->adoptEpoch({"memo"}, 1);
    EXPECT_EQ(SyncStore::shared(spellings(account)[1], box, clock), first);
    first->close();

    std::shared_ptr<SyncStore> second = SyncStore::shared(account, box, clock);
    ASSERT_NE(second, first);
    EXPECT_TRUE(first->isClosed());
    // Letting go of the closed one leaves the new one the file's object.
    first.reset();
    EXPECT_EQ(SyncStore::shared(account, box, clock), second);
    second->enqueue("memo", "m", false, Json{{"text", "t"}});
    EXPECT_EQ(second->pendingCount(), 1u);
}

}  // namespace
}  // namespace dovra
