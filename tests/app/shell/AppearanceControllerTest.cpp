// The application's look follows the stored appearance choice: light and dark at once, the
// platform's own for system, and nothing at all when another setting changes.

#include "tests/support/desktop/GuiTest.hpp"

#include "foundation/JsonFileUserDefaults.hpp"
#include "shell/AppearanceController.hpp"
#include "shell/QtMainQueue.hpp"
#include "stores/AppearancePreference.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <QEvent>
#include <QPalette>
#include <QTest>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

using testing::GuiTest;

// Counts the application's palette changes.
class PaletteChanges : public QObject {
public:
    // Runs from the end of SetUp and is never set back, so expected counts are totals over the
    // whole test.
    int count = 0;

protected:
    // A filter on the application object sees the events of every object, so the receiver is
    // checked too: a change passed on to widgets must not count again. Returning false lets the
    // event go on, otherwise the application would never handle it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) ++count;
        return false;
    }
};

enum class Look { platform, light, dark };

// Reads the controller's effect from the global application palette, while the settings file lives
// in a scratch folder of its own for each test.
class AppearanceControllerTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // Taken before any controller exists, since look() treats exactly this colour as the
        // platform's own.
        platformWindow_ = QApplication::palette().color(QPalette::Window);
        queue_ = std::make_shared<QtMainQueue>();
        defaults_ = std::make_shared<JsonFileUserDefaults>(folder_ / "defaults.json");
        qApp->installEventFilter(&changes_);
    }

    void TearDown() override {
        qApp->removeEventFilter(&changes_);
        controller_.reset();
        queue_.reset();
        GuiTest::TearDown();
    }

    // Kept out of SetUp so that a test can open windows or store a choice before the controller
    // first reads it.
    void start() {
        controller_ = std::make_shared<AppearanceController>(defaults_, queue_);
        controller_->start();
    }

    // Everything the main queue holds now has run.
    void settle() {
        // The marker goes in behind whatever is already queued, so once it has run, the earlier
        // work has too. The wait keeps the Qt event loop turning, which the queue needs to deliver
        // anything.
        bool reached = false;
        queue_->post([&] { reached = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return reached; }, 60000));
    }

    // The platform's colour is compared first, because it is itself light or dark and would
    // otherwise be taken for a choice. Any other colour is split at the middle of the 0 to 255
    // lightness range: #123456 has (86 + 18) / 2 = 52 and would read as dark.
    Look look() const {
        const QColor window = QApplication::palette().color(QPalette::Window);
        if (window == platformWindow_) return Look::platform;
        return window.lightness() < 128 ? Look::dark : Look::light;
    }

    test::ScratchFolder folder_;
    QColor platformWindow_;
    std::shared_ptr<QtMainQueue> queue_;
    std::shared_ptr<JsonFileUserDefaults> defaults_;
    std::shared_ptr<AppearanceController> controller_;
    PaletteChanges changes_;
};

TEST_F(AppearanceControllerTest, EachChoiceChangesTheWholeApplicationAndOtherKeysNothing) {
    // A window open while the choice changes takes the new look too.
    QWidget window;
    // A child with no palette of its own, so its colour shows whether the change travels down from
    // the application through the window.
    QWidget* field = new QWidget(&window);
    window.show();
    start();
    EXPECT_EQ(look(), Look::platform);
    EXPECT_EQ(changes_.count, 0) << "the platform's look is already there";

    struct Step {
        const char* what;
        std::string key;
        std::optional<std::string> value;  // none: removed
        Look expected;
        // A running total, not the changes of this step. The write of "dovraOther" leaves it at 1,
        // and the last step leaves it at 5 because "sepia" had already brought back the platform's
        // look.
        int changesAfter;
    };
    // The order matters: each step starts from the settings and the look the previous one left.
    const std::vector<Step> steps = {
        {"dark chosen", "dovraAppearance", "dark", Look::dark, 1},
        {"another key written", "dovraOther", "x", Look::dark, 1},
        {"light chosen", "dovraAppearance", "light", Look::light, 2},
        {"another key removed", "dovraOther", std::nullopt, Look::light, 2},
        {"system chosen", "dovraAppearance", "system", Look::platform, 3},
        {"dark again", "dovraAppearance", "dark", Look::dark, 4},
        {"an unknown value reads as system", "dovraAppearance", "sepia", Look::platform, 5},
        {"the choice removed is system too", "dovraAppearance", std::nullopt, Look::platform, 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.value) {
            defaults_->set(step.key, *step.value);
        } else {
            defaults_->remove(step.key);
        }
        settle();
        EXPECT_EQ(look(), step.expected);
        EXPECT_EQ(changes_.count, step.changesAfter);
        // The windows take it from the application as their events arrive.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // Compared with the application's current colour, so the same check serves light,
                // dark and platform steps.
                return field->palette().color(QPalette::Window) ==
                       QApplication::palette().color(QPalette::Window);
            },
            60000));
    }
}

TEST_F(AppearanceControllerTest, AStoredChoiceAppliesAtStartAndAStartedControllerStartsOnce) {
    // Stored before the controller exists, so the dark look can only come from what start() reads,
    // not from a change notice.
    saveAppearancePreference(*defaults_, AppearancePreference::dark);
    start();
    EXPECT_EQ(look(), Look::dark);
    EXPECT_EQ(controller_->applied(), AppearancePreference::dark);
    controller_->start();
    defaults_->set("dovraAppearance", std::string("light"));
    settle();
    EXPECT_EQ(look(), Look::light);
    // One change from dark at the start and one from light.
    EXPECT_EQ(changes_.count, 2) << "one observer: each change is applied once";

    // Writing another key touches nothing: not even a palette set since by someone else.
    QPalette other = QApplication::palette();
    // A marker colour: if the controller applied its choice again, this would be overwritten.
    other.setColor(QPalette::Window, QColor(0x12, 0x34, 0x56));
    QApplication::setPalette(other);
    defaults_->set("dovraOther", std::string("x"));
    settle();
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x12, 0x34, 0x56));

    // A controller let go of stops following the settings.
    controller_.reset();
    // The stored value is still light here, so this is a real change that a live observer would
    // have acted on.
    defaults_->set("dovraAppearance", std::string("dark"));
    settle();
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x12, 0x34, 0x56));
}

}  // namespace
}  // namespace dovra
