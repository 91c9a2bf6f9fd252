// The main window with the program's own history list: a jump from another screen opens the
// history section, the list shows the entry and reports it done, and the window then hands
// the next list no jump.

#include "MainWindowFixture.hpp"

#include "auth/DovraAccount.hpp"
#include "history/HistoryScreen.hpp"
#include "history/HistoryView.hpp"
#include "stores/HistoryStore.hpp"

#include <chrono>
#include <thread>

namespace dovra::test {
namespace {

class MainWindowHistoryTest : public MainWindowFixture {
protected:
    SectionScreens sectionScreens() override {
        SectionScreens screens = MainWindowFixture::sectionScreens();
        screens.history = historyListScreen();
        return screens;
    }

    // Runs the queue, the clock and the window's events until `condition` holds; the list
    // reads the history in the pool meanwhile.
    bool runUntil(const std::function<bool()>& condition) {
        for (int turn = 0; turn < 2000; ++turn) {
            settle();
            if (condition()) return true;
            clock->advance(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    HistoryView* list() const { return dynamic_cast<HistoryView*>(detail()->root()); }
};

TEST_F(MainWindowHistoryTest, TheListCarriesOutTheJumpAndTheWindowForgetsIt) {
    std::vector<HistoryEntry> added;
    for (int i = 0; i < 40; ++i) {
        added.push_back(account->history().add("Entry number " + std::to_string(i), "dictation",
                                               Date{800000000.0 + i * 600}, std::nullopt));
    }
    const HistoryEntry& target = added[3];
    windows_->openHistory(HistoryJump{target.createdAt, target.id, std::nullopt});
    ASSERT_TRUE(runUntil([&] { return !windows_->historyJump(); })) << "the list never jumped";
    ASSERT_NE(list(), nullptr);
    EXPECT_EQ(windows_->section(), MainSection::history);
    EXPECT_EQ(list()->model()->focusID(), target.id);
    shot("jumped");

    // A fresh list of the section gets no jump: nothing is focused.
    clickRow(MainSection::home);
    clickRow(MainSection::history);
    ASSERT_NE(list(), nullptr);
    ASSERT_TRUE(runUntil([&] { return list()->model()->entries().size() == added.size(); }));
    // Past the jump's wait, had it been handed one.
    clock->advance(std::chrono::milliseconds(300));
    settle();
    EXPECT_EQ(list()->model()->focusID(), std::nullopt);
}

}  // namespace
}  // namespace dovra::test
