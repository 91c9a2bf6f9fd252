/*
 * Runs the selection services with a signed-in session and checks which cards they open, what
 * requests those send and when they are freed. Selected text is either set on the recording
 * desktop and picked up by handleSelection, or passed straight to handle. Requests run on the
 * thread pool and their results come back through the main queue, which the tests drive
 * themselves, so waiting for an answer means running that queue. Panels are replaced by counters,
 * and weak pointers show when the services have let go of a card.
 */
#include "selectioncard/SelectionServices.hpp"

#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Localization.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "stores/AppStyleStore.hpp"
#include "tests/app/model/RecordingDesktop.hpp"
#include "tests/support/RecordedRequest.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinTest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace dovra {
namespace {

using Json = nlohmann::json;
using Phase = SelectionCardModel::Phase;
using Failed = SelectionCardModel::Failed;
using Working = SelectionCardModel::Working;

// A panel that shows nothing: it records the cards it was given, holding them weakly as the
// real one does, and can close its card as the Escape key does.
struct PanelLog {
    // One entry for each panel ever made, never removed, so the size tells how many cards were
    // opened during the test.
    std::vector<std::weak_ptr<SelectionCardModel>> shown;
    // Panels alive now: raised by the constructor and lowered by the destructor. After one card
    // replaces another, shown has 2 entries and open is 1.
    int open = 0;
};

class FakePanel final : public SelectionServices::Panel {
public:
    // The maker's shared pointer becomes a weak one here, so the panel adds no owner and the
    // services' release is enough to free the card.
    FakePanel(std::shared_ptr<PanelLog> log, std::weak_ptr<SelectionCardModel> card)
        : log_(std::move(log)), card_(std::move(card)) {
        log_->shown.push_back(card_);
        ++log_->open;
    }
    ~FakePanel() override { --log_->open; }

private:
    std::shared_ptr<PanelLog> log_;
    std::weak_ptr<SelectionCardModel> card_;
};

// The services as the program makes them, against a real session signed in to the stand-in,
// on a manual main queue, with the recording desktop in place of X11.
class SelectionServicesTest : public test::StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin().setStateDocument("identity", {{"verifyEmailOnSignUp", true}});
        DovraSession::Settings settings;
        settings.endpoints = standin().endpoints();
        settings.transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
        settings.secrets = std::make_shared<InMemorySecretStore>();
        settings.root = scratch_.path() / "program";
        settings.defaults = defaults_;
        settings.temporaryDirectory = scratch_.path() / "temporary";
        settings.clock = clock_;
        // The folder is made while settings still holds its path; the next line moves the settings
        // away.
        std::filesystem::create_directories(settings.temporaryDirectory);
        session_ = DovraSession::create(std::move(settings), queue_, pool_);
        runFlow(session_->signUp(email_, "a-password-for-selection"));
        // Sign-up can end without an account when the address has to be verified, as set above.
        // Signing in with the same address and password then provides one.
        if (!session_->account().value()) {
            runFlow(session_->signIn(email_, "a-password-for-selection"));
        }
        ASSERT_NE(session_->account().value(), nullptr);

        SelectionServices::Dependencies dependencies;
        dependencies.queue = queue_;
        dependencies.pool = pool_;
        dependencies.clock = clock_;
        dependencies.desktop = desktop_;
        dependencies.defaults = defaults_;
        // The lambda holds its own share of the log, so a panel can still lower the count in its
        // destructor whatever the fixture has released by then.
        dependencies.makePanel = [log = panels_](std::shared_ptr<SelectionCardModel> card) {
            return std::make_unique<FakePanel>(log, card);
        };
        services_ = SelectionServices::create(std::move(dependencies));
        services_->setSession(session_);
    }

    void TearDown() override {
        // The order matters. The services drop their card first, then held answers are released so
        // that no request thread is left waiting for one when the pool is joined. The session goes
        // last, after the queue has run the final posts, so those posts still find it alive.
        services_.reset();
        queue_->runUntilIdle();
        standin().release();
        pool_.reset();  // joins the request threads; their last posts run below
        queue_->runUntilIdle();
        session_.reset();
        StandinTest::TearDown();
    }

    // Runs a coroutine to its end from ordinary test code by turning the main queue until it is
    // done. After 60 seconds it throws, because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    template <typename T>
    T runFlow(Task<T> task) {
        auto spawned = spawnMain(*queue_, std::move(task));
        if (!queue_->runUntil([&] { return spawned.isDone(); }, std::chrono::seconds(60))) {
            throw std::runtime_error("the flow did not end");
        }
        return spawned.result();
    }
    // Waits until there is a card whose phase is no longer Working, and returns false after 60
    // seconds. Failed and SignedOut count as settled too, so a caller must still check which phase
    // was reached.
    bool settle() {
        return queue_->runUntil(
            [&] {
                const auto& card = services_->card();
                return card && !std::holds_alternative<Working>(card->phase().value());
            },
            std::chrono::seconds(60));
    }
    std::vector<test::RecordedRequest> polishRequests() { return standin().requests("/v1/polish"); }
    // The entries are used up one per request: the first polish request gets the first entry, the
    // next request the second.
    void scriptInOrder(const Json& scripts) {
        standin().setStateDocument("polish", {{"next", scripts}});
    }

    test::ScratchFolder scratch_;
    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<test::RecordingDesktop> desktop_ =
        std::make_shared<test::RecordingDesktop>(queue_);
    std::shared_ptr<PanelLog> panels_ = std::make_shared<PanelLog>();
    const std::string email_ = "selection-" + newUuidLowercase() + "@example.com";
    std::shared_ptr<DovraSession> session_;
    std::shared_ptr<SelectionServices> services_;
};

TEST_F(SelectionServicesTest, ANewSelectionFreesTheCardItReplacesAndStopsItsRequest) {
    scriptInOrder(
        Json::array({{{"hold", "first"}, {"text", "first answer"}}, {{"text", "second answer"}}}));
    defaults_->set(SelectionServices::targetKey, std::string("de"));
    desktop_->selection = "the first selection";
    services_->handleSelection(SelectionMode::translate);
    queue_->runUntilIdle();
    // Waits until the request has really arrived and is being held. Without this the second
    // selection might replace a card whose request was never sent, and the abort would not be
    // tested.
    standin().waitForHeld("/v1/polish#first", 1);

    std::weak_ptr<SelectionCardModel> first = services_->card();
    std::vector<Phase> phases;
    // The locked pointer lasts only for this statement, so the subscription is all that stays, and
    // it must not own the card. Subscribing reports the current phase at once, which is the single
    // Working expected at the end.
    const Subscription recording =
        first.lock()->phase().subscribe([&phases](const Phase& phase) { phases.push_back(phase); });

    desktop_->selection = "the second selection";
    services_->handleSelection(SelectionMode::translate);
    // Checked before the queue runs again: the old card must be freed within handleSelection
    // itself, not by some later turn.
    EXPECT_TRUE(first.expired()) << "nothing may keep the replaced card";
    // Its request was aborted: the held answer ends without a release.
    standin().waitForHeld("/v1/polish#first", 0);
    ASSERT_TRUE(settle());

    EXPECT_EQ(panels_->shown.size(), 2u);
    EXPECT_EQ(panels_->open, 1);
    EXPECT_EQ(services_->card()->original(), "the second selection");
    // The target is the "de" stored at the start of the test, and the text is the second scripted
    // answer, so the held first one did not leak into the new card.
    EXPECT_EQ(services_->card()->phase().value(),
              Phase(SelectionCardModel::Translated{{"second answer", "en", "de"}}));
    EXPECT_EQ(phases, (std::vector<Phase>{Working{}})) << "the freed card changed no more";
}

TEST_F(SelectionServicesTest, ABlankOrMissingSelectionShowsTheEmptyMessageWithoutARequest) {
    for (const std::optional<std::string>& selection :
         {std::optional<std::string>(), std::optional<std::string>(" \n\t ")}) {
        desktop_->selection = selection;
        services_->handleSelection(SelectionMode::polish);
        queue_->runUntilIdle();
        ASSERT_TRUE(services_->card());
        EXPECT_EQ(services_->card()->phase().value(),
                  Phase(Failed{l10n::text("selection.empty", l10n::kAppTable), false}));
    }
    // If the lookup returned the key for a missing entry, both sides of the comparison above would
    // be equal and prove nothing. This makes sure a real message exists.
    EXPECT_NE(l10n::text("selection.empty", l10n::kAppTable), "selection.empty");
    EXPECT_TRUE(polishRequests().empty());
}

TEST_F(SelectionServicesTest, WithoutASessionTheCardIsSignedOutWithoutARequest) {
    // Takes away the session that SetUp gave. The text is not blank, so the missing session is the
    // only reason for the outcome.
    services_->setSession({});
    services_->handle("hello", SelectionMode::translate);
    ASSERT_TRUE(settle());
    EXPECT_EQ(services_->card()->phase().value(), Phase(SelectionCardModel::SignedOut{}));
    EXPECT_TRUE(polishRequests().empty());
}

TEST_F(SelectionServicesTest, TheStoredTargetIsUsedOnlyWhenSupported) {
    // The expected fallback is worked out from the machine's own languages, so the test holds
    // under whatever locale it runs. With no preferred language at all, resolve gets nullopt for
    // both arguments.
    const std::string preferred = ReadingTarget::resolve(
        std::nullopt, l10n::preferredLanguages().empty()
                          ? std::nullopt
                          : std::optional<std::string>(l10n::preferredLanguages().front()));
    EXPECT_EQ(services_->readingTarget(), preferred);
    defaults_->set(SelectionServices::targetKey, std::string("xx"));
    EXPECT_EQ(services_->readingTarget(), preferred);
    defaults_->set(SelectionServices::targetKey, std::string("zh-Hant"));
    EXPECT_EQ(services_->readingTarget(), "zh-Hant");

    desktop_->selection = "hello";
    services_->handleSelection(SelectionMode::translate);
    // Read without running the queue: the card has its target from the moment it opens.
    EXPECT_EQ(services_->card()->target().value(), "zh-Hant");
    // The card's own save: only supported codes reach the defaults.
    services_->card()->services().saveTarget("xx");
    EXPECT_EQ(defaults_->stringValue(SelectionServices::targetKey), "zh-Hant");
    services_->card()->services().saveTarget("ko");
    EXPECT_EQ(defaults_->stringValue(SelectionServices::targetKey), "ko");
}

TEST_F(SelectionServicesTest, PolishCarriesTheFrontApplicationsWritingStyle) {
    // The style is stored under an application's identifier, so the test relies on the recording
    // desktop starting with that application in front.
    session_->account().value()->appStyles().setStyle("org.gnome.gedit", "business");
    desktop_->selection = "deploy it";
    services_->handleSelection(SelectionMode::polish);
    // The application that is in front later does not count.
    desktop_->front->bundleIdentifier = "org.example.other";
    ASSERT_TRUE(settle());
    // The count is asserted first, because at(0) below would throw on an empty list.
    ASSERT_EQ(polishRequests().size(), 1u);
    EXPECT_EQ(Json::parse(polishRequests().at(0).body).at("styleMode"), "business");
}

TEST_F(SelectionServicesTest, CopyAndCloseGoThroughTheModelAndFreeIt) {
    desktop_->selection = "hello";
    services_->handleSelection(SelectionMode::translate);
    ASSERT_TRUE(settle());
    std::weak_ptr<SelectionCardModel> watch = services_->card();
    {
        // As the panel's handlers do: a strong reference for the length of the call.
        const std::shared_ptr<SelectionCardModel> card = watch.lock();
        card->services().copy("copied");
        // Closing makes the services drop their reference while the model's own method is still
        // running. The local strong pointer keeps the object alive until that call has returned.
        card->close();
        EXPECT_FALSE(services_->hasPanel());
        EXPECT_EQ(services_->card(), nullptr);
    }
    // The scope above ended the last strong reference, so expiry here shows that neither the copy
    // nor the close left another owner behind.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(desktop_->copies, (std::vector<std::string>{"copied"}));
    EXPECT_EQ(panels_->open, 0);
    services_->closePanel();  // closing again is harmless
}

}  // namespace
}  // namespace dovra
