/*
 * Lets the user pick a country from ICU's list, add an area, and save both as the speaker's
 * region. The sheet works on its own copies of the two values: loading fills them from the
 * account's store, edits and setters change them, and a render pass writes them to the widgets. A
 * flag marks the moments when the code itself fills the country box, so that its signals are not
 * taken for the user's choice. Saving closes the sheet only if the store took the region without
 * throwing.
 */
#include "SpeakerRegionSheet.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/Localization.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "personalization/VoiceAnalysis.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/TextStyle.hpp"
#include "ui/UserMessage.hpp"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace dovra {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

void name(QWidget* widget, const char* key, const QString& text) {
    widget->setObjectName(QString::fromLatin1(key));
    widget->setAccessibleName(text);
}

}  // namespace

// Takes the first preferred language; with an empty list the names come in English.
std::string SpeakerRegionSheet::displayLocale() {
    const std::vector<std::string>& languages = l10n::preferredLanguages();
    return languages.empty() ? std::string("en") : languages.front();
}

std::string SpeakerRegionSheet::countryName(const std::string& code, const std::string& locale) {
    // An ICU locale id with no language part: "DE" becomes "_DE", which names just the region.
    const std::string id = "_" + code;
    std::array<UChar, 256> buffer{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_getDisplayCountry(id.c_str(), locale.c_str(), buffer.data(),
                                                  static_cast<int32_t>(buffer.size()), &status);
    // ICU answers the code itself, with a warning, when the locale has no name for it.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING ||
        status == U_STRING_NOT_TERMINATED_WARNING || length <= 0) {
        // This also covers long names: more than 256 UTF-16 units is a failure, and exactly 256
        // leaves no room for the terminator, which gives the last warning tested above.
        return code;
    }
    std::string text;
    icu::UnicodeString(buffer.data(), length).toUTF8String(text);
    return text;
}

// Looks up each name once before sorting, so `name` is not called per comparison. Equal names keep
// ICU's order. The result is not a dictionary order: "Åland Islands" starts with byte 0xC3 and so
// comes after "Zimbabwe", which starts with 0x5A.
std::vector<std::string> SpeakerRegionSheet::countryCodes(const std::string& locale,
                                                          const CountryName& name) {
    struct Named {
        std::string code;
        std::string name;
    };
    std::vector<Named> named;
    for (const char* const* code = uloc_getISOCountries(); code && *code; ++code) {
        const std::string value(*code);
        if (value.size() != 2) continue;
        named.push_back({value, name(value, locale)});
    }
    // Code point order: UTF-8 compared byte by byte orders as the code points do.
    std::stable_sort(named.begin(), named.end(),
                     [](const Named& a, const Named& b) { return a.name < b.name; });
    std::vector<std::string> codes;
    codes.reserve(named.size());
    for (Named& entry : named) codes.push_back(std::move(entry.code));
    return codes;
}

SpeakerRegionSheet::SpeakerRegionSheet(std::shared_ptr<DovraAccount> account, QWidget* parent)
    : QDialog(parent), account_(std::move(account)) {
    setWindowTitle(veltanText("personal.region"));
    name(this, "personal.region", veltanText("personal.region"));
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(420);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    countryPicker_ = new QComboBox(this);
    name(countryPicker_, "personal.region.country", veltanText("personal.region.country"));
    areaField_ = new QLineEdit(this);
    name(areaField_, "personal.region.area", veltanText("personal.region.area"));
    areaField_->setPlaceholderText(veltanText("personal.region.area"));
    form->addRow(veltanText("personal.region.country"), countryPicker_);
    form->addRow(veltanText("personal.region.area"), areaField_);
    layout->addLayout(form);
    errorLabel_ = textstyle::wrapping({}, 1.0, false, this);
    errorLabel_->setObjectName(QStringLiteral("personal.region.error"));
    QPalette orange = errorLabel_->palette();
    orange.setColor(QPalette::WindowText, textstyle::warningColor());
    errorLabel_->setPalette(orange);
    errorLabel_->hide();
    layout->addWidget(errorLabel_);
    layout->addStretch(1);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* cancel =
        buttons->addButton(veltanText("action.cancel"), QDialogButtonBox::RejectRole);
    name(cancel, "action.cancel", veltanText("action.cancel"));
    QPushButton* saveButton =
        buttons->addButton(veltanText("action.save"), QDialogButtonBox::AcceptRole);
    name(saveButton, "action.save", veltanText("action.save"));
    saveButton->setDefault(true);
    layout->addWidget(buttons);
    // The save button stores first; the dialog closes only when that worked.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { save(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(countryPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Filling and rendering the box also move its index; without this check those moves would
        // overwrite country_. An index of -1 means that nothing is selected.
        if (rendering_ || index < 0) return;
        country_ = countryPicker_->itemData(index).toString().toStdString();
        render();
    });
    // textEdited, unlike textChanged, stays silent for setText(), so no check of rendering_ is
    // needed here.
    connect(areaField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { area_ = text.toStdString(); });
    fillCountries();
    render();
}

// Qt makes the first entry added to an empty box the current one and signals it, hence the flag.
// The entry for no country carries an empty string, which render() finds when country_ is empty.
void SpeakerRegionSheet::fillCountries() {
    const std::string locale = displayLocale();
    rendering_ = true;
    countryPicker_->clear();
    countryPicker_->addItem(veltanText("personal.region.none"), QString());
    for (const std::string& code : countryCodes(locale)) {
        countryPicker_->addItem(qs(countryName(code, locale)), qs(code));
    }
    rendering_ = false;
}

// Reloads on showing, so input from an earlier, cancelled round does not come back.
void SpeakerRegionSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    load();
}

void SpeakerRegionSheet::load() {
    const std::optional<SpeakerRegion> region = account_->personalization()->region();
    country_ = region ? region->country : std::string();
    area_ = region ? region->area : std::string();
    render();
}

void SpeakerRegionSheet::setCountry(const std::string& code) {
    country_ = code;
    render();
}

void SpeakerRegionSheet::setArea(const std::string& area) {
    area_ = area;
    render();
}

void SpeakerRegionSheet::save() {
    std::optional<SpeakerRegion> region;
    // Without a country the region stays empty, and an area typed before is not stored.
    if (!country_.empty()) region = SpeakerRegion::make(country_, area_, std::string());
    try {
        account_->personalization()->setRegion(region);
    } catch (...) {
        error_ = userMessage(std::current_exception());
        render();
        return;
    }
    error_.reset();
    accept();
}

void SpeakerRegionSheet::render() {
    rendering_ = true;
    int index = countryPicker_->findData(qs(country_));
    if (index < 0) {
        // A stored code ICU does not list still shows, by itself.
        countryPicker_->addItem(qs(country_), qs(country_));
        // addItem() appends, so the new entry is the last one: after 250 entries count() is 251
        // and the index 250. It stays in the box, and later calls find it.
        index = countryPicker_->count() - 1;
    }
    countryPicker_->setCurrentIndex(index);
    // Written only when different, since setText() would move the cursor to the end.
    if (areaField_->text().toStdString() != area_) areaField_->setText(qs(area_));
    // The area counts only with a country; its text is kept while the field is disabled.
    areaField_->setEnabled(!country_.empty());
    errorLabel_->setVisible(error_.has_value());
    errorLabel_->setText(error_ ? qs(*error_) : QString());
    errorLabel_->setAccessibleName(errorLabel_->text());
    rendering_ = false;
}

}  // namespace dovra
