// The form beside the menu: a translation target chosen from the menu (the app model, signed in
// to the stand-in child) is taken up by a form already shown, and the form's next edit keeps it.
#include "tests/app/model/AppModelFixture.hpp"

#include "settings/VoiceSettingsModel.hpp"
#include "stores/PreferencesStore.hpp"

namespace dovra::test {
namespace {

class VoiceSettingsFormMenuTest : public AppModelFixture {};

TEST_F(VoiceSettingsFormMenuTest, TheMenusTranslationTargetSurvivesALaterEditOnTheForm) {
    startSignedIn();
    ASSERT_TRUE(account);
    auto form = VoiceSettingsModel::create(account, defaults, queue);
    form->appear();
    queue->runUntilIdle();

    model->setTranslationTarget("ja");
    queue->runUntilIdle();
    EXPECT_EQ(form->preferences().translationTarget, "ja");

    VoicePreferences edited = form->preferences();
    edited.style = "academic";
    form->setPreferences(edited);
    const VoicePreferences stored = account->preferences().load();
    EXPECT_EQ(stored.translationTarget, "ja");
    EXPECT_EQ(stored.recentTranslations.front(), "ja");
    EXPECT_EQ(stored.style, "academic");
    form.reset();
    queue->runUntilIdle();
}

}  // namespace
}  // namespace dovra::test
