// The writing profile's state over a real account signed in to the stand-in child, on the
// manual main queue: the default style through the host's functions, overrides stored at once,
// recent applications offered until they have a style, and the store's refusals as messages.
#include "tests/app/model/AppModelFixture.hpp"

#include "foundation/Localization.hpp"
#include "settings/WritingProfileModel.hpp"
#include "stores/AppStyleStore.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dovra::test {
namespace {

std::string veltan(const std::string& key) { return l10n::text(key, "Veltan"); }

class WritingProfileModelTest : public AppModelFixture {
protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        if (IsSkipped()) return;
        startSignedIn();
        ASSERT_TRUE(account);
    }
    void TearDown() override {
        notices.reset();
        screen.reset();
        AppModelFixture::TearDown();
    }

    // The screen as the settings form opens it, after the store holds what the test put there.
    void open() {
        screen = WritingProfileModel::create(
            account, [this] { return preferenceStyle; },
            [this](const std::string& style) {
                preferenceStyle = style;
                ++styleWrites;
            },
            ScreenContext{queue, clock, pool, {}});
        notices = screen->observeChanges([this] { ++changes; });
        screen->reload();
        settle();
        ASSERT_TRUE(screen->loaded());
    }
    // Until every store call asked for has come back and its notice gone out.
    void settle() {
        ASSERT_TRUE(until([&] { return screen->pending() == 0; }));
        queue->runUntilIdle();
    }

    std::vector<std::string> overrideApps() const {
        std::vector<std::string> apps;
        for (const auto& row : screen->overrides()) apps.push_back(row.app);
        return apps;
    }
    std::string storedStyle(const std::string& app) {
        for (const auto& [id, style] : account->appStyles().entries()) {
            if (id == app) return style;
        }
        return "(none)";
    }

    std::string preferenceStyle = "business";
    int styleWrites = 0;
    std::shared_ptr<WritingProfileModel> screen;
    Subscription notices;
    int changes = 0;
};

TEST_F(WritingProfileModelTest, RecentAppsGainAndLoseOverridesWithoutMessages) {
    open();
    EXPECT_TRUE(screen->showsNoApps());
    EXPECT_TRUE(screen->overrides().empty());

    account->appStyles().noteApp("org.example.Mail");
    account->appStyles().noteApp("com.example.chat");
    screen->reload();
    settle();
    EXPECT_FALSE(screen->showsNoApps());
    // Noted in lower case, newest first.
    EXPECT_EQ(screen->recentWithoutOverride(),
              (std::vector<std::string>{"com.example.chat", "org.example.mail"}));

    // Added with the default style as it is at the press.
    screen->addApp("org.example.mail");
    settle();
    EXPECT_EQ(overrideApps(), std::vector<std::string>{"org.example.mail"});
    EXPECT_EQ(screen->overrides().front().style, "business");
    EXPECT_EQ(screen->recentWithoutOverride(), std::vector<std::string>{"com.example.chat"});
    preferenceStyle = "academic";
    screen->addApp("com.example.chat");
    settle();
    EXPECT_EQ(overrideApps(), (std::vector<std::string>{"com.example.chat", "org.example.mail"}))
        << "sorted by identifier";
    EXPECT_EQ(screen->overrides().front().style, "academic");
    EXPECT_TRUE(screen->recentWithoutOverride().empty());
    EXPECT_FALSE(screen->showsNoApps());

    // A pick is stored at once.
    screen->setStyle("org.example.mail", "minutes");
    settle();
    EXPECT_EQ(storedStyle("org.example.mail"), "minutes");
    EXPECT_EQ(screen->overrides().back().style, "minutes");

    // Removing brings the application back among the recent ones, with no message.
    screen->remove("com.example.chat");
    settle();
    EXPECT_EQ(overrideApps(), std::vector<std::string>{"org.example.mail"});
    EXPECT_EQ(screen->recentWithoutOverride(), std::vector<std::string>{"com.example.chat"});
    EXPECT_FALSE(screen->message());
    // Removing what has no override fails nowhere.
    screen->remove("com.example.chat");
    settle();
    EXPECT_FALSE(screen->message());
}

TEST_F(WritingProfileModelTest, TheDefaultStyleGoesThroughTheHostAndAStrangeOneSelectsNothing) {
    preferenceStyle = "formal";
    open();
    EXPECT_FALSE(screen->defaultStyleIndex());
    screen->addApp("org.example.mail");
    settle();
    EXPECT_EQ(screen->message(), veltan("err.appstyle.invalidStyle"));
    EXPECT_TRUE(screen->overrides().empty());

    screen->setDefaultStyle("casual");
    EXPECT_EQ(preferenceStyle, "casual");
    EXPECT_EQ(screen->defaultStyleIndex(), 3u);
    // Choosing the style already chosen writes nothing.
    screen->setDefaultStyle("casual");
    EXPECT_EQ(styleWrites, 1);

    // The next success clears the message.
    screen->addApp("org.example.mail");
    settle();
    EXPECT_FALSE(screen->message());
    EXPECT_EQ(storedStyle("org.example.mail"), "casual");
}

TEST_F(WritingProfileModelTest, RefusalsShowTheirMessageAndTheStoredStyleStays) {
    account->appStyles().setStyle("org.example.mail", "business");
    open();
    struct Case {
        const char* app;
        const char* style;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"org.example.mail", "formal", "err.appstyle.invalidStyle"},
        {"   ", "casual", "err.appstyle.invalidApp"},
        {"bad/identifier", "casual", "err.appstyle.invalidApp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        screen->setStyle(c.app, c.style);
        settle();
        EXPECT_EQ(screen->message(), veltan(c.key));
        EXPECT_EQ(overrideApps(), std::vector<std::string>{"org.example.mail"});
        EXPECT_EQ(screen->overrides().front().style, "business");
    }
    // A removal leaves the message as it is.
    screen->remove("org.example.mail");
    settle();
    EXPECT_EQ(screen->message(), veltan("err.appstyle.invalidApp"));
}

TEST_F(WritingProfileModelTest, The201stApplicationIsRefusedWhileTheStoredOnesStillChange) {
    for (std::size_t i = 0; i < AppStyleStore::appLimit; ++i) {
        account->appStyles().setStyle(fmt::format("org.example.app{:03}", i), "standard");
    }
    account->appStyles().noteApp("org.example.new");
    open();
    ASSERT_EQ(screen->overrides().size(), AppStyleStore::appLimit);
    EXPECT_EQ(screen->recentWithoutOverride(), std::vector<std::string>{"org.example.new"});

    screen->addApp("org.example.new");
    settle();
    EXPECT_EQ(screen->message(), veltan("err.appstyle.limitReached"));
    EXPECT_EQ(screen->overrides().size(), AppStyleStore::appLimit);
    EXPECT_EQ(screen->recentWithoutOverride(), std::vector<std::string>{"org.example.new"});

    screen->setStyle("org.example.app199", "casual");
    settle();
    EXPECT_FALSE(screen->message());
    EXPECT_EQ(screen->overrides().back().style, "casual");
    EXPECT_EQ(storedStyle("org.example.app199"), "casual");
}

TEST_F(WritingProfileModelTest, QuickPicksAreStoredInTheOrderMade) {
    account->appStyles().setStyle("org.example.mail", "standard");
    open();
    for (const char* style : {"business", "academic", "casual", "minutes", "business"}) {
        screen->setStyle("org.example.mail", style);
    }
    settle();
    EXPECT_EQ(storedStyle("org.example.mail"), "business");
    EXPECT_EQ(screen->overrides().front().style, "business");
    EXPECT_FALSE(screen->message());
}

TEST_F(WritingProfileModelTest, AfterSignOutAPickIsRefusedAsAccountChanged) {
    open();
    runFlow(session->signOut());
    screen->setStyle("org.example.mail", "casual");
    settle();
    EXPECT_EQ(screen->message(), veltan("err.appstyle.accountChanged"));
    EXPECT_TRUE(screen->overrides().empty());
}

}  // namespace
}  // namespace dovra::test
