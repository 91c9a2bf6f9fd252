/*
 * Supplies two factories that build parts of the settings from the app model: the scrolling
 * settings page and the account deletion button. Qt parents own the widgets they create. The
 * button's callback and its busy follower hold the model weakly, so neither keeps it alive.
 */
#include "settings/SettingsSection.hpp"

#include "account/AccountDeletionButton.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/Subscription.hpp"
#include "model/AppModel.hpp"
#include "settings/ShortcutSettingsView.hpp"
#include "settings/VoiceSettingsView.hpp"
#include "ui/LocalizedText.hpp"

#include <QScrollArea>
#include <QVBoxLayout>

namespace dovra {

namespace {

// Keeps the button's busy state with the model's for as long as the button lives.
class BusyFollower final : public QObject {
public:
    // The button is the parent, so the follower and its subscription go away with it, and callers
    // need not keep a pointer.
    BusyFollower(const std::shared_ptr<AppModel>& model, AccountDeletionButton* button)
        : QObject(button) {
        // The model's own observer must not own the model, or the two could keep each other alive.
        std::weak_ptr<AppModel> weak = model;
        auto follow = [weak, button] {
            auto owner = weak.lock();
            if (!owner) return;
            const auto& engine = owner->engine().value();
            // The button is busy during a recording or while an engine is active; the engine may
            // be absent, so it is tested first.
            button->setBusy(owner->isRecording() || (engine && engine->isActive()));
        };
        // Called once by hand, since the subscription reports only later changes and the model may
        // already be recording.
        follow();
        changes_ = model->observeChanges(follow);
    }

private:
    Subscription changes_;
};

}  // namespace

SectionScreens::ModelScreenMaker settingsSectionScreen() {
    return
        [](QWidget* parent, const std::shared_ptr<AppModel>& model,
           const std::shared_ptr<DovraAccount>& account, const ScreenContext& context) -> QWidget* {
            auto* scroll = new QScrollArea(parent);
            scroll->setObjectName(QStringLiteral("section.settings"));
            scroll->setWindowTitle(defaultText("window.settings"));
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidgetResizable(true);
            auto* content = new QWidget(scroll);
            auto* layout = new QVBoxLayout(content);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            layout->addWidget(new ShortcutSettingsView(model, content));
            layout->addWidget(new VoiceSettingsView(account, context, nullptr, content));
            // Takes up the spare height, so the two views stay at the top of a tall window.
            layout->addStretch();
            scroll->setWidget(content);
            return scroll;
        };
}

SectionScreens::ModelPartMaker accountDeletionScreen() {
    return [](QWidget* parent, const std::shared_ptr<AppModel>& model,
              const ScreenContext& context) -> QWidget* {
        std::weak_ptr<AppModel> weak = model;
        auto* button = new AccountDeletionButton(
            model->session(), context.queue,
            [weak] {
                auto owner = weak.lock();
                if (!owner) return;
                if (const auto& engine = owner->engine().value()) engine->cancel();
            },
            [] {}, parent);
        new BusyFollower(model, button);
        return button;
    };
}

}  // namespace dovra
