#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace dovra {

class DovraAccount;

// Where the speaker comes from: a country and an optional area, stored through the account's
// personalization store when saved. A window-modal sheet; the store is read when it is shown,
// and nothing is stored until "action.save". A refused save keeps the sheet and the input.
class SpeakerRegionSheet final : public QDialog {
public:
    // The name of a region code in a locale (an ICU id).
    using CountryName =
        std::function<std::string(const std::string& code, const std::string& locale)>;

    explicit SpeakerRegionSheet(std::shared_ptr<DovraAccount> account, QWidget* parent = nullptr);

    const std::string& country() const { return country_; }
    const std::string& area() const { return area_; }
    const std::optional<std::string>& error() const { return error_; }

    // Reads the stored region into the form.
    void load();
    // Stores the form's region (none clears it) and closes; a refusal shows its message.
    void save();
    void setCountry(const std::string& code);
    void setArea(const std::string& area);

    // The locale's name for the region `code`, or the code itself when the locale has none.
    static std::string countryName(const std::string& code, const std::string& locale);
    // ICU's ISO region codes of two characters, stable-sorted by `name` in code point order.
    static std::vector<std::string> countryCodes(const std::string& locale,
                                                 const CountryName& name = countryName);
    // The language the program's texts come in: the locale names are shown in.
    static std::string displayLocale();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fillCountries();
    void render();

    std::shared_ptr<DovraAccount> account_;
    std::string country_;
    std::string area_;
    std::optional<std::string> error_;
    QComboBox* countryPicker_ = nullptr;
    QLineEdit* areaField_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    bool rendering_ = false;
};

}  // namespace dovra
