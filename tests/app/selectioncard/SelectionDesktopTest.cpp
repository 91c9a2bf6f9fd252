// The selection card on a private X11 desktop: text selected in another process's field, the
// global shortcut pressed through XTest, the card opened by the pointer taking the keyboard
// from that process, and the stand-in's answer shown.

#include "tests/app/model/ModelDesktopFixture.hpp"
#include "tests/support/desktop/Screenshot.hpp"

#include "selectioncard/SelectionPanel.hpp"
#include "selectioncard/SelectionServices.hpp"
#include "tests/support/desktop/PointerUser.hpp"

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <X11/keysym.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <string>

// X11 last: its macros clash with Qt's headers.
#include "tests/support/desktop/DesktopDriving.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;
using testing::pumpFor;
using testing::pumpUntil;

class SelectionDesktopTest : public testing::ModelDesktopFixture {
protected:
    void configure(AppModel::Dependencies& d) override {
        SelectionServices::Dependencies parts;
        parts.queue = queue_;
        parts.pool = pool_;
        parts.clock = clock_;
        parts.desktop = linux_;
        parts.defaults = defaults_;
        parts.makePanel = SelectionPanel::maker();
        services_ = SelectionServices::create(std::move(parts));
        d.selection = services_;
        defaults_->set(SelectionServices::targetKey, std::string("de"));
    }
    void beforeStart() override {
        userOnDisplay_ = std::make_unique<test::User>(std::getenv("DISPLAY"));
        pointer_ = std::make_unique<test::PointerUser>(std::getenv("DISPLAY"));
    }
    void beforeTearDown() override {
        // The services hold the desktop layer, which must go before the X server does.
        if (services_) services_->closePanel();
        services_.reset();
        pointer_.reset();
        userOnDisplay_.reset();
    }

    QWidget* panel() const {
        for (QWidget* each : QApplication::topLevelWidgets()) {
            if (each->objectName() == QLatin1String("selection-panel") && each->isVisible()) {
                return each;
            }
        }
        return nullptr;
    }
    // Selects the line field's text in the other process, which makes it the X selection.
    void selectInField(const std::string& value) {
        desktop_->setField("line", value);
        desktop_->focus("line");
        ASSERT_EQ(desktop_->command("select line 0 " + std::to_string(value.size())), "ok");
        ASSERT_TRUE(pumpUntil([&] { return user().frontProcess() == desktop_->windowPid(); }));
    }
    void pressTranslateShortcut() {
        user().key(XK_Control_L, true);
        user().key(XK_Alt_L, true);
        user().key(XK_Shift_L, true);
        user().tap(XK_t);
        user().key(XK_Shift_L, false);
        user().key(XK_Alt_L, false);
        user().key(XK_Control_L, false);
    }
    void shoot(const std::string& name) {
        pumpFor(150ms);
        dovra::test::keepScreenshot("selection-panel-shots", name);
    }

    std::shared_ptr<SelectionServices> services_;
    // Made once the private desktop runs.
    std::unique_ptr<test::User> userOnDisplay_;
    std::unique_ptr<test::PointerUser> pointer_;
    test::User& user() { return *userOnDisplay_; }
};

TEST_F(SelectionDesktopTest, TheShortcutOpensACardByThePointerThatTakesTheKeyboard) {
    standin().setStateDocument("polish",
                               {{"next", nlohmann::json::array({{{"text", "Guten Morgen"}}})}});
    selectInField("Good morning");
    const QPoint pointer = QCursor::pos();

    pressTranslateShortcut();
    ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; })) << "no card opened";
    QWidget* card = panel();
    // The window manager let it in: it is the active window, ahead of the field's process.
    EXPECT_TRUE(pumpUntil([&] { return user().frontProcess() == getpid(); }))
        << "the card did not take the keyboard";
    EXPECT_TRUE(pumpUntil([&] { return card->isActiveWindow(); }));
    EXPECT_LE(std::abs(card->geometry().left() - (pointer.x() - 24)), 200);
    ASSERT_TRUE(pumpUntil([&] {
        return services_->card() && std::holds_alternative<SelectionCardModel::Translated>(
                                        services_->card()->phase().value());
    }));
    const auto& translated =
        std::get<SelectionCardModel::Translated>(services_->card()->phase().value());
    EXPECT_EQ(translated.result.text, "Guten Morgen");
    EXPECT_EQ(services_->card()->original(), "Good morning");
    shoot("translated");

    // The keyboard is the card's: Escape closes it.
    user().tap(XK_Escape);
    EXPECT_TRUE(pumpUntil([&] { return panel() == nullptr; })) << "Escape did not reach the card";
    EXPECT_FALSE(services_->hasPanel());
}

TEST_F(SelectionDesktopTest, CopyPutsTheTranslationOnTheClipboardAndCloses) {
    standin().setStateDocument("polish",
                               {{"next", nlohmann::json::array({{{"text", "Bonjour"}}})}});
    selectInField("Hello");
    pressTranslateShortcut();
    ASSERT_TRUE(pumpUntil([&] {
        return services_->card() && std::holds_alternative<SelectionCardModel::Translated>(
                                        services_->card()->phase().value());
    }));
    ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
    auto* copy = panel()->findChild<QPushButton*>(QStringLiteral("selection-primary"));
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->accessibleName().isEmpty());
    ASSERT_TRUE(pumpUntil([&] { return copy->isVisible(); }));
    pointer_->click(copy);
    EXPECT_TRUE(pumpUntil([&] { return panel() == nullptr; }));
    EXPECT_EQ(desktop_->clipboard("UTF8_STRING"), "Bonjour");
}

// The chip's picker: a search typed through XTest and a click on a row restart the card with
// that target and keep it as the default.
TEST_F(SelectionDesktopTest, ThePickersSearchAndRowChangeTheTargetAndKeepIt) {
    defaults_->set(SelectionServices::targetKey, std::string("fr"));
    standin().setStateDocument(
        "polish", {{"next", nlohmann::json::array({{{"text", "Bonjour"}}, {{"text", "Hallo"}}})}});
    selectInField("Hello");
    pressTranslateShortcut();
    const auto translatedTo = [&](const std::string& target) {
        return services_->card() &&
               std::holds_alternative<SelectionCardModel::Translated>(
                   services_->card()->phase().value()) &&
               std::get<SelectionCardModel::Translated>(services_->card()->phase().value())
                       .result.target == target;
    };
    ASSERT_TRUE(pumpUntil([&] { return translatedTo("fr"); }));
    ASSERT_TRUE(pumpUntil([&] { return panel() != nullptr; }));
    QPushButton* chip = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        chip = panel()->findChild<QPushButton*>(QStringLiteral("selection-target-chip"));
        return chip != nullptr && chip->isVisible();
    }));
    pumpFor(300ms);  // the panel settles at its size before the pointer goes there
    chip = panel()->findChild<QPushButton*>(QStringLiteral("selection-target-chip"));
    pointer_->click(chip);
    // The card deletes its picker once a target is chosen.
    QPointer<QWidget> picker;
    ASSERT_TRUE(pumpUntil([&] {
        picker = panel()->findChild<QWidget*>(QStringLiteral("selection-target-picker"));
        return picker != nullptr && picker->isVisible();
    }));
    auto* search = picker->findChild<QLineEdit*>(QStringLiteral("selection-target-search"));
    ASSERT_NE(search, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return search->hasFocus() || picker->isActiveWindow(); }));
    pointer_->click(search);
    user().type("germ");
    auto* list = picker->findChild<QListWidget*>(QStringLiteral("selection-target-list"));
    ASSERT_TRUE(pumpUntil([&] { return search->text() == QStringLiteral("germ"); }))
        << search->text().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return list->count() >= 1; }));
    EXPECT_EQ(list->item(0)->data(Qt::UserRole).toString(), QStringLiteral("de"));
    shoot("picker");
    const QRect row = list->visualItemRect(list->item(0));
    pointer_->click(list->viewport()->mapToGlobal(row.center()));
    EXPECT_TRUE(pumpUntil([&] { return translatedTo("de"); }));
    EXPECT_TRUE(pumpUntil([&] { return picker.isNull() || !picker->isVisible(); }));
    EXPECT_EQ(defaults_->stringValue(SelectionServices::targetKey), "de");
}

}  // namespace
}  // namespace dovra
