#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Subscription.hpp"
#include "ui/ScreenContext.hpp"
#include "ui/SectionScreens.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QVBoxLayout;

namespace dovra {

class DovraAccount;
class SettingsDrillRow;
class VoiceSettingsModel;

// The voice settings of the signed-in account as a grouped form: voice input (real-time input,
// more settings), finishing (style, strength, writing profile), languages (the recognition
// languages, the translation target, the selection card's reading target), the dictionary, text
// tools and sync pages, the appearance, help and contact, and the host's account section when
// it gives one. Every change is saved at once. A row that leads to a page pushes it, made
// then, onto the navigation stack that holds the form. Main thread only.
class VoiceSettingsView final : public QWidget {
public:
    // Makes a page the form pushes; null when the page is not in this program.
    using PageMaker = std::function<QWidget*(QWidget* parent)>;

    VoiceSettingsView(std::shared_ptr<DovraAccount> account, ScreenContext context,
                      QWidget* accountSection = nullptr, QWidget* parent = nullptr);
    ~VoiceSettingsView() override;

    // The maker of the form with no account section, as the settings window and the settings
    // section show it.
    static SectionScreens::ScreenMaker maker();

    const std::shared_ptr<VoiceSettingsModel>& form() const { return form_; }
    // The number of sections shown: six, seven with an account section.
    int sectionCount() const { return sections_; }

    // The translation picker's labels in `locale`, "" first: made once per locale.
    static const std::vector<std::pair<std::string, QString>>& translationOptions(
        const std::string& locale);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QVBoxLayout* section(const QString& header, const char* key);
    SettingsDrillRow* drillRow(const char* key, const QString& title, const char* symbol,
                               bool external, QVBoxLayout* into, QLabel** value = nullptr);
    void push(const char* key);
    void openLink(const char* key);
    void refresh();

    std::shared_ptr<DovraAccount> account_;
    ScreenContext context_;
    std::shared_ptr<VoiceSettingsModel> form_;
    Subscription changes_;
    QVBoxLayout* column_ = nullptr;
    int sections_ = 0;
    QCheckBox* realtime_ = nullptr;
    QComboBox* style_ = nullptr;
    QComboBox* strength_ = nullptr;
    QLabel* languages_ = nullptr;
    SettingsDrillRow* languagesRow_ = nullptr;
    QComboBox* translation_ = nullptr;
    QComboBox* appearance_ = nullptr;
    SettingsDrillRow* help_ = nullptr;
    SettingsDrillRow* contact_ = nullptr;
};

}  // namespace dovra
