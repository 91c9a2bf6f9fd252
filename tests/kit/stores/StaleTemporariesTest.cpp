// Temporary files that writes cut short left beside a store's file are removed when the store
// first opens its folder: only those older than the bound, and only names the atomic writer
// gives.

#include "AccountFolderFixture.hpp"

#include "foundation/AtomicWrite.hpp"
#include "stores/AppStyleStore.hpp"
#include "stores/CustomTextStore.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"

#include <chrono>

namespace dovra::test {
namespace {

using namespace std::chrono_literals;

class StaleTemporariesTest : public AccountFolderFixture {
protected:
    // An old and a young temporary of `file`, and an old near miss and an old foreign file.
    // Returns the names that must stay.
    static std::set<std::string> leaveLeftovers(const std::filesystem::path& folder,
                                                const std::string& file) {
        std::filesystem::create_directories(folder);
        const auto now = std::chrono::system_clock::now();
        const auto old = now - staleTemporaryAge - 60s;
        const std::string stale = "." + file + ".tmp-Old123";
        const std::string young = "." + file + ".tmp-New456";
        const std::string nearMiss = "." + file + ".tmp-Old12";
        const std::string foreign = "notes.txt";
        for (const std::string& name : {stale, young, nearMiss, foreign}) {
            ScratchFolder::write(folder / name, "partial");
            ScratchFolder::setModified(folder / name, name == young ? now - 60s : old);
        }
        return {young, nearMiss, foreign};
    }
};

TEST_F(StaleTemporariesTest, AStoreRemovesOldLeftoversWhenItFirstOpensItsFolder) {
    struct Case {
        const char* name;
        std::filesystem::path folder;
        std::string file;
        std::function<void()> openAndRead;
    };
    const Case cases[] = {
        {"history", account_, "history.sealed", [&] { HistoryStore(account_, box_).entries(); }},
        {"dictation audio", account_ / "dictation-audio", "0123.sealed",
         [&] { DictationAudioArchive(account_ / "dictation-audio", box_).isEnabled(); }},
        {"dictionary", account_, "dictionary.sealed",
         [&] { DictionaryStore(account_, box_).terms(); }},
        {"snippets and templates", account_, "customtext.sealed",
         [&] { CustomTextStore(account_, box_, isCurrent()).snippets(); }},
        {"app styles", account_, "appstyles.sealed",
         [&] { AppStyleStore(account_, box_, isCurrent(), {}).entries(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(account_);
        const std::set<std::string> kept = leaveLeftovers(c.folder, c.file);

        c.openAndRead();

        EXPECT_EQ(ScratchFolder::names(c.folder), kept);
    }
}

// "Delete all audio" takes the temporaries with the audio, however young: they hold audio too.
TEST_F(StaleTemporariesTest, DeletingAllAudioRemovesEveryTemporaryOfTheArchive) {
    const std::filesystem::path folder = account_ / "dictation-audio";
    DictationAudioArchive archive(folder, box_);
    archive.setEnabled(true);
    ASSERT_TRUE(archive.save(bytesOf("m4a"), "0123"));
    leaveLeftovers(folder, "4567.sealed");
    ScratchFolder::write(folder / ".89ab.sealed.tmp-Now789", "just now");

    archive.deleteAll();

    EXPECT_EQ(ScratchFolder::names(folder),
              (std::set<std::string>{"enabled.flag", ".4567.sealed.tmp-Old12", "notes.txt"}));
    EXPECT_TRUE(archive.isEnabled());
}

}  // namespace
}  // namespace dovra::test
