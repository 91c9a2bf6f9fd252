// The more-settings page's dictation audio rows over a real account's archive folder: the flag
// file, a change that fails and the next that succeeds, the deletion and its cancellation, a
// closed account; and the on-device candidates following the stored preferences.
#include "SettingsFixture.hpp"

#include "settings/VoiceMoreSettingsModel.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/HistoryStore.hpp"
#include "ui/UserMessage.hpp"

#include <filesystem>
#include <fstream>

namespace dovra::test {
namespace {

namespace fs = std::filesystem;

// Runs the page's model against the account's actual archive folder, so the tests can compare what
// the page reports with what lies on disk. The page has appeared and the queue has been drained
// before a test body starts. The archive and the flag file are looked up through the account, not
// through the page, which keeps the two sides of a comparison apart.
class VoiceMoreSettingsModelTest : public SettingsFixture {
protected:
    void SetUp() override {
        account = openAccount();
        page = VoiceMoreSettingsModel::create(account, queue);
        page->appear();
        queue->runUntilIdle();
    }
    void TearDown() override {
        // The page goes first and the queue is drained after it, so work still posted for the page
        // runs before the fixture is torn down.
        page.reset();
        queue->runUntilIdle();
    }

    DictationAudioArchive& archive() { return *account->history().audio(); }
    fs::path flag() { return archive().folder() / "enabled.flag"; }
    // A kept audio file, as the archive names them.
    fs::path keepAudio(const std::string& id) {
        // The archive is switched on for the save and switched off again if it was off before, so
        // the helper leaves the flag file as it found it.
        const bool was = archive().isEnabled();
        archive().setEnabled(true);
        const std::vector<std::uint8_t> audio(64, 7);
        EXPECT_TRUE(archive().save(audio, id));
        if (!was) archive().setEnabled(false);
        return archive().folder() / DictationAudioArchive::fileName(id);
    }

    std::shared_ptr<DovraAccount> account;
    std::shared_ptr<VoiceMoreSettingsModel> page;
};

TEST_F(VoiceMoreSettingsModelTest, TheSwitchMakesAndRemovesTheFlagFile) {
    EXPECT_FALSE(page->keepAudio());
    page->setKeepAudio(true);
    EXPECT_TRUE(page->keepAudio());
    EXPECT_TRUE(fs::exists(flag()));
    page->setKeepAudio(false);
    EXPECT_FALSE(page->keepAudio());
    EXPECT_FALSE(fs::exists(flag()));
    EXPECT_FALSE(page->audioError().has_value());
}

TEST_F(VoiceMoreSettingsModelTest, AFailedChangeSaysWhyKeepsTheSwitchAndTheNextSuccessClearsIt) {
    // A plain file where the archive's folder belongs.
    fs::remove_all(archive().folder());
    // The parent has to exist because an ofstream creates a file but no directories. The temporary
    // stream closes at the end of its statement, so the blocking file is in place before the
    // switch is turned.
    fs::create_directories(archive().folder().parent_path());
    std::ofstream(archive().folder()) << "not a folder";
    page->setKeepAudio(true);
    EXPECT_FALSE(page->keepAudio()) << "the switch shows its old value again";
    ASSERT_TRUE(page->audioError().has_value());
    EXPECT_FALSE(page->audioError()->empty());

    // With the plain file gone there is no folder either, so the next change must succeed from an
    // empty place.
    fs::remove(archive().folder());
    page->setKeepAudio(true);
    EXPECT_TRUE(page->keepAudio());
    EXPECT_FALSE(page->audioError().has_value());
}

TEST_F(VoiceMoreSettingsModelTest, DeletingRemovesTheKeptAudioAndKeepsTheSetting) {
    // Turned on before keepAudio() runs: the helper then finds the archive enabled and leaves it
    // so, which the flag check after the deletion depends on.
    page->setKeepAudio(true);
    const fs::path kept = keepAudio("entry-1");
    ASSERT_TRUE(fs::exists(kept));

    page->askDelete();
    EXPECT_TRUE(page->deleteAudio());
    page->dismissDelete();  // cancelled
    EXPECT_FALSE(page->deleteAudio());
    EXPECT_TRUE(fs::exists(kept)) << "cancel deletes nothing";

    page->askDelete();
    page->confirmDelete();
    EXPECT_FALSE(page->deleteAudio());
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(flag())) << "the setting stays";
    page->appear();
    EXPECT_TRUE(page->keepAudio());
}

TEST_F(VoiceMoreSettingsModelTest, AClosedAccountTurnsTheSwitchOffSilently) {
    page->setKeepAudio(true);
    ASSERT_TRUE(page->keepAudio());
    account->close();
    // Asks for the value the page already shows. On the closed account the switch still drops to
    // off, and unlike the failed change above it leaves no error text.
    page->setKeepAudio(true);
    EXPECT_FALSE(page->keepAudio());
    EXPECT_FALSE(page->audioError().has_value());
}

TEST_F(VoiceMoreSettingsModelTest, TheOnDeviceCandidatesFollowTheStoredPreferences) {
    // "xx-YY" is stored with the rest but is no candidate, so the list below holds "ja-JP" alone.
    account->preferences().update([](VoicePreferences& p) { p.languages = {"ja-JP", "xx-YY"}; });
    int heard = 0;
    Subscription hearing = page->observeChanges([&] { ++heard; });
    queue->runUntilIdle();
    // Notices from the first update have been delivered by now; counting from zero leaves just
    // those of the second update, which must be one although two languages changed.
    heard = 0;
    EXPECT_EQ(page->offlineLanguages(), std::vector<std::string>{"ja-JP"});
    account->preferences().update([](VoicePreferences& p) { p.languages = {"en-US", "de-DE"}; });
    queue->runUntilIdle();
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(page->offlineLanguages(), (std::vector<std::string>{"en-US", "de-DE"}));
}

}  // namespace
}  // namespace dovra::test
