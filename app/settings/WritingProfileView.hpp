#pragma once

#include "foundation/Subscription.hpp"
#include "settings/WritingProfileModel.hpp"
#include "ui/ScreenContext.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QVBoxLayout;

namespace dovra {

class DovraAccount;

// The writing profile: the default style, kept by the host through `style` and `setStyle`
// (the host saves it), then one row per application with its own style, the applications
// recently dictated into that have none yet, and the last refusal. Reads the store again
// whenever it is shown.
class WritingProfileView final : public QWidget {
    Q_OBJECT

public:
    WritingProfileView(std::shared_ptr<DovraAccount> account, std::function<std::string()> style,
                       std::function<void(const std::string&)> setStyle,
                       const ScreenContext& context, QWidget* parent = nullptr);
    ~WritingProfileView() override;

    const std::shared_ptr<WritingProfileModel>& model() const { return model_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct ShownRows {
        std::vector<WritingProfileModel::OverrideRow> overrides;
        std::vector<std::string> recent;
        bool operator==(const ShownRows&) const = default;
    };

    void refresh();
    void rebuildRows(const ShownRows& rows);
    QComboBox* stylePicker(QWidget* parent) const;

    std::shared_ptr<WritingProfileModel> model_;
    Subscription changes_;
    QComboBox* defaultStyle_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QLabel* noApps_ = nullptr;
    QLabel* message_ = nullptr;
    std::optional<ShownRows> shownRows_;
};

}  // namespace dovra
