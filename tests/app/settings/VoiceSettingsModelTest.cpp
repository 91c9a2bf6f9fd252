// The voice settings form's record on the manual main queue over a real account's store in
// in-memory defaults: the first show, saving every change once, the translation choice, the
// languages row, the binding the pages hold, records stored elsewhere taken up, the appearance,
// and the help and contact links.
#include "SettingsFixture.hpp"

#include "settings/SettingsLinks.hpp"
#include "settings/VoiceSettingsModel.hpp"
#include "stores/AppearancePreference.hpp"
#include "stores/LanguageCatalog.hpp"
#include "stores/LanguageDisplayName.hpp"

#include <optional>
#include <string>
#include <vector>

namespace dovra::test {
namespace {

// Puts a form over an account and counts two things beside it: writes of the account's preferences
// key and change notices from the form. The form is created but not shown, so a test that expects
// saving calls shown() first. Writes are counted at once, while other listeners and other forms
// hear of a change when the queue is drained. Expected values are read back through stored(),
// which asks the account and not the form.
class VoiceSettingsModelTest : public SettingsFixture {
protected:
    void SetUp() override {
        account = openAccount();
        saves = defaults->observe([this](const std::string& key) {
            // Filtering by key keeps writes of other defaults, such as the appearance, out of the
            // count.
            if (key == account->preferences().key()) ++saved;
        });
        form = VoiceSettingsModel::create(account, defaults, queue);
        notices = form->observeChanges([this] { ++changes; });
    }
    void TearDown() override {
        // The form is released before the queue is drained, so whatever it left posted runs while
        // the fixture's members are still there.
        form.reset();
        queue->runUntilIdle();
    }

    VoicePreferences stored() const { return account->preferences().load(); }
    void shown() {
        form->appear();
        queue->runUntilIdle();
    }

    std::shared_ptr<DovraAccount> account;
    std::shared_ptr<VoiceSettingsModel> form;
    DefaultsObservation saves;
    Subscription notices;
    int saved = 0;
    int changes = 0;
};

TEST_F(VoiceSettingsModelTest, TheFirstShowLoadsTheDefaultsOnceAndSavesNothing) {
    // Until it is shown, the form holds a default-built record whatever the account has stored.
    EXPECT_FALSE(form->loaded());
    EXPECT_EQ(form->preferences(), VoicePreferences{});
    shown();
    EXPECT_TRUE(form->loaded());
    EXPECT_EQ(form->preferences().style, "standard");
    EXPECT_EQ(form->preferences().strength, 3);
    EXPECT_EQ(form->preferences().translationTarget, "");
    const std::string fallback = VoicePreferences::fallbackLanguages().front();
    // The fallback language is not fixed here, so the expected text is worked out from it. A
    // language outside the catalog leaves the row empty.
    EXPECT_EQ(form->languagesValue(),
              LanguageCatalog::isSupported(fallback) ? languageDisplayName(fallback) : "");
    EXPECT_EQ(saved, 0) << "showing writes nothing";

    // Shown again after a page: nothing is read or written, the edit stays.
    VoicePreferences edited = form->preferences();
    // Moves the strength from 3 to 5. Were the second show to load again or save again, the record
    // or the count of 1 below would give it away.
    edited.strength = 5;
    form->setPreferences(edited);
    shown();
    EXPECT_EQ(form->preferences().strength, 5);
    EXPECT_EQ(saved, 1);
}

TEST_F(VoiceSettingsModelTest, EveryChangeIsSavedOnceAndAnEqualRecordNotAtAll) {
    shown();
    VoicePreferences record = form->preferences();
    record.style = "business";
    form->setPreferences(record);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(stored().style, "business");
    form->setPreferences(record);
    EXPECT_EQ(saved, 1) << "the same record again is no change";
    // Back to the value the form started with, yet this counts as a change: a record is compared
    // with the one held just before it, not with the first one loaded.
    record.style = "standard";
    form->setPreferences(record);
    EXPECT_EQ(saved, 2);
    EXPECT_EQ(stored().style, "standard");
    queue->runUntilIdle();
    EXPECT_EQ(form->preferences(), stored());
    EXPECT_GT(changes, 0);
}

TEST_F(VoiceSettingsModelTest, BeforeTheFirstShowAChangeIsHeldButNotSaved) {
    VoicePreferences record;
    record.realtimeInput = true;
    // The form has not been shown, so the store keeps its default. Code that edits a form before
    // appear() must not expect the edit to be stored.
    form->setPreferences(record);
    EXPECT_EQ(saved, 0);
    EXPECT_FALSE(stored().realtimeInput);
}

TEST_F(VoiceSettingsModelTest, ATranslationChoiceHeadsTheRecentsInTheSameRecord) {
    shown();
    form->chooseTranslation("fr");
    form->chooseTranslation("de");
    // Two choices make two writes, so a choice stores its target and its recents together; written
    // apart they would count four. The later choice goes to the front: "fr", then "de", gives de,
    // fr.
    EXPECT_EQ(saved, 2);
    EXPECT_EQ(stored().translationTarget, "de");
    EXPECT_EQ(stored().recentTranslations, (std::vector<std::string>{"de", "fr"}));

    // None: the empty code, the recents as they were.
    form->chooseTranslation("");
    EXPECT_EQ(saved, 3);
    // Clearing the target is a change and is saved, but the empty code does not enter the recents.
    EXPECT_EQ(stored().translationTarget, "");
    EXPECT_EQ(stored().recentTranslations, (std::vector<std::string>{"de", "fr"}));
}

TEST(VoiceSettingsFormLanguages, TheRowNamesTheSupportedLanguagesOnly) {
    struct Case {
        std::vector<std::string> languages;
        std::string value;
    };
    // Repeated and unsupported codes are dropped first, and then at most three names are shown. In
    // the third case ja-JP, ja-JP, xx-YY, zh-TW shrinks to two names; cutting to three beforehand
    // would have lost zh-TW. In the fourth case fr-FR is left out as the fourth name.
    const std::vector<Case> cases = {
        {{"ja-JP"}, "Japanese"},
        {{"en-GB", "ja-JP"}, "English (UK), Japanese"},
        {{"ja-JP", "ja-JP", "xx-YY", "zh-TW"}, "Japanese, Chinese (Traditional)"},
        {{"ja-JP", "en-US", "de-DE", "fr-FR"}, "Japanese, English (US), German"},
        {{"xx-YY"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        // The language of the names is passed in, so the expected texts do not hang on the
        // machine's own language.
        EXPECT_EQ(VoiceSettingsModel::languagesValue(c.languages, "en"), c.value)
            << c.languages.size() << " languages";
    }
}

TEST_F(VoiceSettingsModelTest, ABindingEditIsSavedAtOnceAndShownWithoutReload) {
    shown();
    PreferencesBinding binding = form->binding();
    int heard = 0;
    Subscription hearing = binding.observe([&] { ++heard; });
    queue->runUntilIdle();
    // Drained and reset, so the count covers nothing but the edit made through the binding.
    heard = 0;

    VoicePreferences record = binding.get();
    record.languages = {"en-US", "ja-JP"};
    binding.set(record);
    // The write and the form's record are checked before the queue runs: both must be up to date
    // when set() returns. The listener's notice comes later, from the queue, and once.
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(stored().languages, record.languages);
    EXPECT_EQ(form->preferences().languages, record.languages);
    queue->runUntilIdle();
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(form->languagesValue(), "English (US), Japanese");
}

TEST_F(VoiceSettingsModelTest, ARecordStoredElsewhereIsTakenUpAndALaterEditSavesOnTopOfIt) {
    shown();
    // Another window's form edits the same account's record.
    auto other = VoiceSettingsModel::create(account, defaults, queue);
    // The second form needs its own first show; without it, its edit would be held but not saved.
    other->appear();
    VoicePreferences theirs = other->preferences();
    theirs.strength = 1;
    other->setPreferences(theirs);
    // The other form's edit reaches this one through the queue. An edit saves the whole record, so
    // copying the record before this point would carry the old strength of 3 and write it over the
    // 1.
    queue->runUntilIdle();
    EXPECT_EQ(form->preferences().strength, 1) << "taken up from the store";

    VoicePreferences mine = form->preferences();
    mine.style = "casual";
    form->setPreferences(mine);
    queue->runUntilIdle();
    EXPECT_EQ(stored().strength, 1) << "the other form's edit survives";
    EXPECT_EQ(stored().style, "casual");
    EXPECT_EQ(other->preferences().style, "casual");

    // A sync pull writes the record through the store.
    account->preferences().update([](VoicePreferences& p) { p.realtimeInput = true; });
    queue->runUntilIdle();
    EXPECT_TRUE(form->preferences().realtimeInput);
    // A choice made on the form also starts from the record taken up, so both the realtime setting
    // and the strength of 1 must outlive it.
    form->chooseTranslation("ko");
    EXPECT_TRUE(stored().realtimeInput);
    EXPECT_EQ(stored().strength, 1);
}

TEST_F(VoiceSettingsModelTest, AClosedAccountKeepsTheEditButWritesNothing) {
    shown();
    account->close();
    VoicePreferences record = form->preferences();
    record.strength = 4;
    // The form keeps showing 4 although nothing reaches the store, so after the account is closed
    // the form's record and the stored one may differ.
    form->setPreferences(record);
    EXPECT_EQ(form->preferences().strength, 4);
    EXPECT_EQ(saved, 0);
}

TEST_F(VoiceSettingsModelTest, TheAppearanceIsStoredAsItsRawValueAndOtherTextShowsSystem) {
    // Nothing has been stored yet, and a missing value reads as system.
    EXPECT_EQ(form->appearance(), AppearancePreference::system);
    form->chooseAppearance(AppearancePreference::dark);
    EXPECT_EQ(defaults->stringValue(kAppearanceStorageKey), "dark");
    EXPECT_EQ(form->appearance(), AppearancePreference::dark);
    form->chooseAppearance(AppearancePreference::light);
    EXPECT_EQ(defaults->stringValue(kAppearanceStorageKey), "light");
    // Text that names no appearance reads as system too. Reading does not write, so "sepia" stays
    // in the defaults until a choice replaces it.
    defaults->set(kAppearanceStorageKey, std::string("sepia"));
    EXPECT_EQ(form->appearance(), AppearancePreference::system);
    EXPECT_EQ(defaults->stringValue(kAppearanceStorageKey), "sepia") << "left until a pick";
    // A value of another type is treated like unknown text; the number is not taken as an index
    // into the choices.
    defaults->set(kAppearanceStorageKey, std::int64_t{2});
    EXPECT_EQ(form->appearance(), AppearancePreference::system);
}

TEST(VoiceSettingsFormLinks, TheHelpPageFollowsTheProgramsLocalization) {
    struct Case {
        std::string localization;
        std::string url;
    };
    // Japanese, with or without a region, gets the path without a language part. The other cases,
    // the empty localization among them, get the one under "/en".
    const std::vector<Case> cases = {
        {"ja", "https://dovra.example/help/mac"},    {"ja-JP", "https://dovra.example/help/mac"},
        {"en", "https://dovra.example/en/help/mac"}, {"", "https://dovra.example/en/help/mac"},
        {"de", "https://dovra.example/en/help/mac"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VoiceSettingsModel::helpCenterURL(c.localization, "https://dovra.example"), c.url)
            << "\"" << c.localization << "\"";
    }
    // A base that ends in a slash must not produce a double slash before "en".
    EXPECT_EQ(VoiceSettingsModel::helpCenterURL("en", "http://127.0.0.1:4000/"),
              "http://127.0.0.1:4000/en/help/mac");
}

TEST(VoiceSettingsFormLinks, OnlyUsableLinksMakeRows) {
    // A plain http base with a port is good enough for a help page, while the empty address gives
    // no contact.
    SettingsLinks links{"http://127.0.0.1:4000", ""};
    EXPECT_EQ(links.helpPage("ja"), "http://127.0.0.1:4000/help/mac");
    EXPECT_FALSE(links.contact()) << "no address built in";
    // No page comes from an empty base, from text that is not a URL, or from one with the file
    // scheme.
    EXPECT_FALSE((SettingsLinks{"", ""}.helpPage("en"))) << "no web base";
    EXPECT_FALSE((SettingsLinks{"not a site", ""}.helpPage("en")));
    EXPECT_FALSE((SettingsLinks{"file:///etc", ""}.helpPage("en")));

    struct Case {
        std::string address;
        bool usable;
    };
    // A dotless host such as localhost is accepted, but empty labels are not, so a doubled,
    // leading or trailing dot in the domain fails. In a mailto link "?" and "&" would add fields
    // and "%" would begin an escape, so addresses containing them make no row. Neither do those
    // with spaces, line breaks or commas.
    const std::vector<Case> cases = {
        {"help@dovra.example", true},
        {"first.last+voice@mail.dovra.example", true},
        {"support@localhost", true},
        {"", false},
        {"help", false},
        {"@dovra.example", false},
        {"help@", false},
        {"help@@dovra.example", false},
        {"help@dovra.example?subject=hi", false},
        {"help@dovra.example&cc=x@y.z", false},
        {"help%40dovra.example", false},
        {"help @dovra.example", false},
        {"help@dovra.example\nBcc: x@y.z", false},
        {"help@dovra.example\r", false},
        {"a,b@dovra.example", false},
        {"help@dovra..example", false},
        {"help@.dovra.example", false},
        {"help@dovra.example.", false},
        {"help@dovra_example", false},
    };
    for (const Case& c : cases) {
        // The web base is left empty to show that the contact depends on the address alone.
        const SettingsLinks withAddress{"", c.address};
        EXPECT_EQ(withAddress.contact().has_value(), c.usable) << "\"" << c.address << "\"";
    }
}

}  // namespace
}  // namespace dovra::test
