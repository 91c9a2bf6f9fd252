// Update checks over real HTTP against the stand-in's manifest: the answers the check button
// reports, what happens to a found notice, the daily check, and which link may be opened.

#include "tests/app/model/AppModelFixture.hpp"

#include "foundation/Localization.hpp"
#include "service/UpdateCheck.hpp"
#include "shell/ShellWindows.hpp"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

namespace dovra::test {
namespace {

using nlohmann::json;

constexpr const char* kManifestPath = "/desktop/mac/latest.json";

class AppModelUpdates : public AppModelFixture {
protected:
    // The model is made again after webBase is set, and the manifest is published before the start
    // because starting runs a check of its own. Waiting for that request gives each test the same
    // beginning: one manifest request already counted and no notice.
    void SetUp() override {
        AppModelFixture::SetUp();
        if (IsSkipped()) return;
        webBase = baseUrl();
        model = nullptr;
        makeModel();
        publish("0.0.1");  // the first check at start finds nothing newer
        startSignedIn();
        ASSERT_TRUE(drive([&] { return standin().requests(kManifestPath).size() == 1; }));
        queue->runUntilIdle();
    }
    // Sets the standing answer of the manifest path. An answer given through script() goes first
    // and is used up by one request, after which the published document is served again.
    void publish(const std::string& version, const std::string& link = "https://127.0.0.1/get") {
        standin().setStateDocument("updateManifest", {{"version", version}, {"download", link}});
    }
    // The check button, until its outcome line.
    std::string press() {
        // The check is marked as running and the previous outcome is cleared within the call,
        // before any answer can arrive. The outcome line is read only after the running mark has
        // gone.
        model->requestUpdateCheck();
        EXPECT_TRUE(model->checkingUpdate().value());
        EXPECT_FALSE(model->updateStatus().value());
        EXPECT_TRUE(drive([&] { return !model->checkingUpdate().value(); }));
        return model->updateStatus().value().value_or("");
    }
    static std::string line(const char* key) { return l10n::text(key, l10n::kAppTable); }
    // Equals what publish("99.0") leads to with its default link.
    const UpdateNotice found{"99.0", "https://127.0.0.1/get"};
};

TEST_F(AppModelUpdates, TheButtonReportsEachKindOfAnswer) {
    // A notice is found first, so that the failures below have something they could wrongly
    // remove.
    publish("99.0");
    ASSERT_EQ(press(), line("mac.update.available"));
    ASSERT_EQ(model->update().value(), found);

    // The version differs from the notice already held. If a failed answer were read after all,
    // the notice would change from 99.0 to 98.0 and the comparison would show it.
    const std::string manifest = R"({"version":"98.0","download":"https://127.0.0.1/d"})";
    struct Case {
        const char* name;
        json script;
    };
    // The manifest is 51 bytes long. Padding it with the limit minus 50 spaces gives one byte more
    // than the limit, and the limit minus 51 gives exactly the limit. Spaces after a JSON value
    // are allowed, so only the length can decide between the two outcomes.
    const std::vector<Case> failures = {
        {"not modified", {{"status", 304}}},
        {"server error", {{"status", 500}, {"body", manifest}}},
        {"one byte over the limit",
         {{"body",
           manifest + std::string(UpdateCheck::kMaxManifestBytes + 1 - manifest.size(), ' ')}}},
        {"an answer that never ends", {{"endless", true}, {"body", manifest}}},
        {"not a manifest", {{"body", "<html>"}}},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        json script = c.script;
        script["path"] = kManifestPath;
        standin().script(script);
        EXPECT_EQ(press(), line("mac.update.failed"));
        EXPECT_EQ(model->update().value(), found) << "a failed check keeps the notice";
    }

    // Exactly at the limit the manifest is read.
    standin().script(
        {{"path", kManifestPath},
         {"body", manifest + std::string(UpdateCheck::kMaxManifestBytes - manifest.size(), ' ')}});
    EXPECT_EQ(press(), line("mac.update.available"));
    // The notice goes from 99.0 down to 98.0: a successful check takes over what the manifest
    // says, even when it is lower than the version noticed before, as long as it is newer than the
    // running one.
    EXPECT_EQ(model->update().value(), (UpdateNotice{"98.0", "https://127.0.0.1/d"}));

    publish(DovraConfig::appVersion());
    EXPECT_EQ(press(), line("mac.update.current"));
    EXPECT_FALSE(model->update().value()) << "the running version is current again";
}

TEST_F(AppModelUpdates, TwoQuickPressesRunOneCheck) {
    // The answer is held back so that the first check is certainly still running when the second
    // request is made; after the release the published manifest is served.
    standin().script({{"path", kManifestPath}, {"hold", true}, {"then", "serve"}});
    model->requestUpdateCheck();
    model->requestUpdateCheck();
    ASSERT_TRUE(drive([&] { return standin().held(kManifestPath) == 1; }));
    standin().release(kManifestPath);
    ASSERT_TRUE(drive([&] { return !model->checkingUpdate().value(); }));
    // A second check started by the other press would make this three.
    EXPECT_EQ(standin().requests(kManifestPath).size(), 2u) << "the start's check and one more";
}

TEST_F(AppModelUpdates, TheDailyCheckOnlyEverAddsANotice) {
    EXPECT_FALSE(model->update().value());
    publish("99.0");
    // A day is 86,400 seconds, so this stops one second short of it. The next single second
    // completes the interval and sets off the check.
    clock->advance(std::chrono::seconds(86'399));
    queue->runUntilIdle();
    EXPECT_EQ(standin().requests(kManifestPath).size(), 1u) << "not before a day has passed";
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(drive([&] { return model->update().value() == found; }));

    // One answer fails by its status, the other arrives properly but carries neither version nor
    // link. Each takes one more day of virtual time, and neither may disturb the notice.
    for (const json& answer : {json{{"status", 500}}, json{{"body", "{}"}}}) {
        json script = answer;
        script["path"] = kManifestPath;
        standin().script(script);
        const std::size_t before = standin().requests(kManifestPath).size();
        clock->advance(std::chrono::seconds(86'400));
        ASSERT_TRUE(drive([&] { return standin().requests(kManifestPath).size() == before + 1; }));
        queue->runUntilIdle();
        EXPECT_EQ(model->update().value(), found);
    }
    publish(DovraConfig::appVersion());
    clock->advance(std::chrono::seconds(86'400));
    ASSERT_TRUE(drive([&] { return standin().requests(kManifestPath).size() == 4; }));
    queue->runUntilIdle();
    EXPECT_EQ(model->update().value(), found) << "only the button may clear a notice";
    EXPECT_FALSE(model->checkingUpdate().value());
    EXPECT_FALSE(model->updateStatus().value());
}

TEST_F(AppModelUpdates, OnlyATrustedLinkIsOpened) {
    model->openUpdate();
    EXPECT_TRUE(desktop->pagesOpened.empty()) << "no notice, nothing to open";
    publish("99.0", "https://elsewhere.example/dovra.tar.gz");
    press();
    model->openUpdate();
    ASSERT_EQ(desktop->pagesOpened, std::vector<std::string>{"https://127.0.0.1/#get-mac"})
        << "an untrusted download link gives way to our own page";
    publish("99.1", "https://127.0.0.1/dovra-99.1.tar.gz");
    press();
    model->openUpdate();
    EXPECT_EQ(desktop->pagesOpened.back(), "https://127.0.0.1/dovra-99.1.tar.gz");
}

// The main window's footer, drawn offscreen from the same model: the version, then either a
// found update (which opens its link) or the last press's outcome, and the button.
TEST_F(AppModelUpdates, TheMainWindowFooterFollowsTheChecks) {
    // Qt reads this variable when the application object is created, so it has to be set before
    // that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "footer";
    char* argv[] = {name, nullptr};
    // Widgets need a living QApplication, so it is declared before the windows and destroyed after
    // them. It keeps references to argc and argv, which must live as long as it does.
    QApplication app(argc, argv);
    // The footer alone: no section's screen is needed.
    ShellWindows windows(model, ScreenContext{queue, clock, pool, {}}, SectionScreens{});
    windows.open("main");
    queue->runUntilIdle();
    QWidget* window = windows.window("main");
    ASSERT_NE(window, nullptr);
    auto* check = window->findChild<QPushButton*>("main.update.check");
    auto* available = window->findChild<QPushButton*>("main.update.available");
    ASSERT_TRUE(check && available);
    QLabel* status = nullptr;
    bool versionShown = false;
    // The outcome label is found by elimination: among the labels that share the check button's
    // parent, it is the one whose text is not the version. With another label in the footer, the
    // last one visited would be taken.
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->parentWidget() != check->parentWidget()) continue;
        if (label->text() == QString::fromStdString("v" + DovraConfig::appVersion())) {
            versionShown = label->isVisibleTo(window);
        } else {
            status = label;
        }
    }
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(versionShown);
    EXPECT_FALSE(available->isVisibleTo(window));
    EXPECT_FALSE(status->isVisibleTo(window)) << "no press yet, no outcome";

    // The button follows the model through the queue. It has to be seen disabled first, then the
    // check has to end, and the last run of the queue lets the button become enabled again.
    const auto pressButton = [&] {
        check->click();
        // Item by item: running the queue until idle could also run the answer of a quick check.
        EXPECT_TRUE(queue->runUntil([&] { return !check->isEnabled(); })) << "one check at a time";
        EXPECT_TRUE(drive([&] { return !model->checkingUpdate().value(); }));
        queue->runUntilIdle();
        EXPECT_TRUE(check->isEnabled());
    };
    publish("99.0");
    pressButton();
    EXPECT_TRUE(available->isVisibleTo(window));
    EXPECT_FALSE(status->isVisibleTo(window)) << "a found update stands in for the outcome";
    available->click();
    EXPECT_EQ(desktop->pagesOpened, std::vector<std::string>{"https://127.0.0.1/get"});

    // A check that finds the running version current removes the notice, so the footer changes
    // from the update button to the outcome text.
    publish(DovraConfig::appVersion());
    pressButton();
    EXPECT_FALSE(available->isVisibleTo(window));
    EXPECT_TRUE(status->isVisibleTo(window));
    EXPECT_EQ(status->text().toStdString(), line("mac.update.current"));
}

}  // namespace
}  // namespace dovra::test
