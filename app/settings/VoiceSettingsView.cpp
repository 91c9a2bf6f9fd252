/*
 * Builds the settings form as a column of cards and keeps its controls in step with one model. A
 * user's edit copies the model's whole record, changes one field and hands the record back; the
 * model's notice then runs refresh, which writes the record into the controls with their signals
 * held back, so that showing a value is not taken for an edit. Showing the form lets the model
 * load and then refreshes. Rows that lead elsewhere carry a text key, and push and openLink choose
 * the page or link by comparing that key, so a new row needs its key added there too.
 */
#include "settings/VoiceSettingsView.hpp"

#include "account/SyncPrivacyView.hpp"
#include "auth/DovraAccount.hpp"
#include "desktop/WebPage.hpp"
#include "dictionary/DictionarySettingsView.hpp"
#include "dictionary/TextToolsView.hpp"
#include "foundation/Localization.hpp"
#include "help/InfoButton.hpp"
#include "selectioncard/SelectionServices.hpp"
#include "selectioncard/SelectionTargetRow.hpp"
#include "settings/LanguageSettingsView.hpp"
#include "settings/SettingsDrillRow.hpp"
#include "settings/SettingsLinks.hpp"
#include "settings/VoiceMoreSettingsView.hpp"
#include "settings/VoiceSettingsModel.hpp"
#include "settings/WritingProfileView.hpp"
#include "stores/LanguageDisplayName.hpp"
#include "stores/TranslationChoices.hpp"
#include "stores/VoicePreferences.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/NamedChoiceBox.hpp"
#include "ui/NavigationStack.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <map>
#include <mutex>
#include <optional>

namespace dovra {
namespace {

constexpr double kCardOpacity = 0.08;
constexpr int kCardRadius = 10;
// Used as the side margin of both the section headers and the card contents, so that a header
// lines up with the rows below it.
constexpr int kCardInset = 12;

// An empty preference list gives "en", since front() on an empty vector is undefined.
std::string programLocale() {
    const std::vector<std::string>& texts = l10n::preferredLanguages();
    return texts.empty() ? std::string("en") : texts.front();
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A control with the symbol and title before it and, when given, its info button after it.
QWidget* controlRow(const char* key, const QString& title, const char* symbol, QWidget* control,
                    std::optional<InfoTopic> info, const std::shared_ptr<const Clock>& clock,
                    QWidget* parent) {
    auto* row = new QWidget(parent);
    // A key such as "settings.style" gives a row named "settings.style.row".
    row->setObjectName(QString::fromLatin1(key) + QStringLiteral(".row"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(8);
    QWidget* label = SettingsDrillRow::rowLabel(symbol, title, row);
    // The stretch of 1 gives the label all the spare width, which keeps the info button at the
    // right edge.
    layout->addWidget(label, 1);
    ScreenSymbol::name(control, key, title);
    // A combo box is read by its value on this desktop; a screen reader learns what it sets
    // from the label beside it whose buddy it is, so the control joins the title's row.
    control->setParent(label);
    // The cast is not checked at run time: it relies on rowLabel returning a widget that has a box
    // layout.
    static_cast<QBoxLayout*>(label->layout())->addWidget(control, 0, Qt::AlignVCenter);
    // The title's label is found by its text, among direct children only, so `title` must be the
    // same string that was given to rowLabel. Labels with other text, such as a value, get no
    // buddy.
    for (QLabel* text : label->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        if (text->text() == title) text->setBuddy(control);
    }
    if (info) layout->addWidget(new InfoButton(*info, clock, row), 0, Qt::AlignVCenter);
    return row;
}

// The blocker lasts until the function returns, so nothing connected to the box hears a change
// made by code. Callers pass the result of findData, which is -1 for a value not in the list; that
// index leaves the box with no item selected.
void showIndex(QComboBox* box, int index) {
    const QSignalBlocker quiet(box);
    box->setCurrentIndex(index);
}

}  // namespace

const std::vector<std::pair<std::string, QString>>& VoiceSettingsView::translationOptions(
    const std::string& locale) {
    // The names never change while the program runs; making 148 of them at every show would
    // cost more than the rest of the form.
    static std::mutex lock;
    // The returned references point into this map. Nothing is erased from it and std::map does not
    // move its entries on insertion, so a list handed out for one locale stays valid after another
    // locale's list is added.
    static std::map<std::string, std::vector<std::pair<std::string, QString>>> made;
    std::lock_guard guard(lock);
    auto found = made.find(locale);
    if (found != made.end()) return found->second;
    std::vector<std::pair<std::string, QString>> options;
    // One more than the number of codes, for the row that stands for no translation.
    options.reserve(TranslationChoices::all().size() + 1);
    // The empty code must be among the items: chooseTranslation takes it as no target, and refresh
    // looks up the stored target by this same data.
    options.emplace_back(std::string(), defaultText("settings.translation.none"));
    for (const std::string& code : TranslationChoices::all()) {
        options.emplace_back(code, qs(languageDisplayName(code, locale)));
    }
    return made.emplace(locale, std::move(options)).first->second;
}

VoiceSettingsView::VoiceSettingsView(std::shared_ptr<DovraAccount> account, ScreenContext context,
                                     QWidget* accountSection, QWidget* parent)
    : QWidget(parent), account_(std::move(account)), context_(std::move(context)) {
    setObjectName(QStringLiteral("settings.form"));
    setWindowTitle(defaultText("window.settings"));
    // A host without the program's defaults: the account's, which are the same in the program.
    if (!context_.defaults) context_.defaults = account_->defaults();
    // The model takes its defaults pointer here and keeps it, so the fallback above has to come
    // first.
    form_ = VoiceSettingsModel::create(account_, context_.defaults, context_.queue);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(12, 12, 12, 12);
    column_->setSpacing(6);

    // 1. Voice input.
    QVBoxLayout* voice = section(defaultText("settings.voice"), "settings.voice");
    // Made without a parent, like the combo boxes below; controlRow puts it under the row's label,
    // which then owns it.
    realtime_ = new QCheckBox;
    voice->addWidget(controlRow("settings.realtime", defaultText("settings.realtime"),
                                "text.bubble", realtime_, InfoTopic::realtime, context_.clock,
                                this));
    // Unlike a combo box's activated, toggled is also sent when code changes the box, which is why
    // refresh blocks it. The handler starts from the model's current record so that the other
    // fields are saved as they stand.
    connect(realtime_, &QCheckBox::toggled, this, [this](bool on) {
        VoicePreferences record = form_->preferences();
        record.realtimeInput = on;
        form_->setPreferences(record);
    });
    drillRow("settings.more", veltanText("settings.more"), "ellipsis.circle", false, voice);

    // 2. Finishing.
    QVBoxLayout* finishing =
        section(veltanText("settings.group.finishing"), "settings.group.finishing");
    style_ = new QComboBox;
    // The item shows the translated name but carries the id as its data, so what gets stored does
    // not depend on the program's language.
    for (const std::string& id : VoicePreferences::styles()) {
        style_->addItem(defaultText("style." + id), qs(id));
    }
    finishing->addWidget(controlRow("settings.style", defaultText("settings.style"), "textformat",
                                    style_, InfoTopic::style, context_.clock, this));
    // activated comes only from a user's choice, even when the same item is picked again; in that
    // case the record handed over equals the one held.
    connect(style_, &QComboBox::activated, this, [this](int index) {
        VoicePreferences record = form_->preferences();
        record.style = style_->itemData(index).toString().toStdString();
        form_->setPreferences(record);
    });
    strength_ = new QComboBox;
    // Levels 1 to 5 sit at indexes 0 to 4, so level 3 is at index 2. The handler and refresh both
    // go through the item data, which avoids mixing up the two.
    for (int level = 1; level <= 5; ++level) strength_->addItem(QString::number(level), level);
    finishing->addWidget(controlRow("settings.strength", defaultText("settings.strength"),
                                    "slider.horizontal.3", strength_, InfoTopic::strength,
                                    context_.clock, this));
    connect(strength_, &QComboBox::activated, this, [this](int index) {
        VoicePreferences record = form_->preferences();
        record.strength = strength_->itemData(index).toInt();
        form_->setPreferences(record);
    });
    drillRow("profile.title", veltanText("profile.title"), "person.text.rectangle", false,
             finishing);

    // 3. Languages.
    QVBoxLayout* languages =
        section(veltanText("settings.group.languages"), "settings.group.languages");
    // The last argument is filled with the label for the row's value; refresh writes the language
    // names into it.
    languagesRow_ = drillRow("settings.language", defaultText("settings.language"), "waveform",
                             false, languages, &languages_);
    const std::string locale = programLocale();
    // The name includes the locale, as in "settings.translation/en", so lists in different
    // languages go by different names. The lambda borrows the local `locale` and must not be
    // called once the constructor has returned.
    translation_ = new NamedChoiceBox("settings.translation/" + locale,
                                      [&locale] { return translationOptions(locale); });
    translation_->setMaxVisibleItems(16);
    languages->addWidget(controlRow("settings.translation", defaultText("settings.translation"),
                                    "character.bubble", translation_, InfoTopic::translation,
                                    context_.clock, this));
    // Goes through chooseTranslation rather than setPreferences, because the recents have to
    // change together with the target.
    connect(translation_, &QComboBox::activated, this, [this](int index) {
        form_->chooseTranslation(translation_->itemData(index).toString().toStdString());
    });
    // The selection card's reading target keeps its own setting.
    auto* reading = new SelectionTargetRow(SelectionServices::readingTargetIn(*context_.defaults),
                                           context_.defaults, context_.clock, this);
    languages->addWidget(reading);

    // 4. The account's own pages.
    QVBoxLayout* pages = section(QString(), "settings.group.pages");
    drillRow("settings.personal_dictionary", veltanText("settings.personal_dictionary"),
             "character.book.closed", false, pages);
    drillRow("text.title", veltanText("text.title"), "text.badge.plus", false, pages);
    drillRow("sync.title", veltanText("sync.title"), "arrow.triangle.2.circlepath", false, pages);

    // 5. Appearance.
    QVBoxLayout* look =
        section(veltanText("settings.appearance.header"), "settings.appearance.header");
    appearance_ = new QComboBox;
    // Items are added in the order of the array, so an item's index is also its index in the
    // array. The handler below depends on that, and refresh also needs the enumerators to count
    // from 0 in the same order.
    for (AppearancePreference choice : kAppearancePreferenceAllCases) {
        const std::string raw(toString(choice));
        appearance_->addItem(defaultText("settings.appearance." + raw), qs(raw));
    }
    look->addWidget(controlRow("settings.appearance", defaultText("settings.appearance"),
                               "circle.lefthalf.filled", appearance_, InfoTopic::appearance,
                               context_.clock, this));
    connect(appearance_, &QComboBox::activated, this, [this](int index) {
        form_->chooseAppearance(kAppearancePreferenceAllCases[static_cast<std::size_t>(index)]);
    });

    // 6. Help and contact.
    QVBoxLayout* help = section(veltanText("settings.group.help"), "settings.group.help");
    // Kept in a member, as is the contact row, because refresh hides the row when there is no link
    // for it.
    help_ =
        drillRow("settings.help_center", veltanText("settings.help_center"), "book", true, help);
    contact_ = drillRow("settings.contact", veltanText("settings.contact"), "envelope", true, help);

    // 7. The host's account section.
    if (accountSection != nullptr) {
        QVBoxLayout* own = section(defaultText("settings.account"), "settings.account");
        // The host's widget now belongs to the card and is deleted with the form.
        accountSection->setParent(own->parentWidget());
        own->addWidget(accountSection);
    }
    // Takes up the leftover height, so the cards stay together at the top.
    column_->addStretch(1);

    // Subscribed last, when every control that refresh touches exists. changes_ is declared after
    // form_, so it is destroyed before the form lets go of the model.
    changes_ = form_->observeChanges([this] { refresh(); });
}

VoiceSettingsView::~VoiceSettingsView() = default;

SectionScreens::ScreenMaker VoiceSettingsView::maker() {
    return [](QWidget* parent, const std::shared_ptr<DovraAccount>& account,
              const ScreenContext& context) -> QWidget* {
        return new VoiceSettingsView(account, context, nullptr, parent);
    };
}

// refresh runs at every show and not only on a notice: the links are not part of the model, so a
// change in them is picked up here.
void VoiceSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    form_->appear();
    refresh();
}

// Appends a card to the column, so the order of calls is the order on screen. An empty header
// gives a gap instead of a title. The returned layout's parent widget is the card, which drillRow
// and the account section use as the parent for what they add.
QVBoxLayout* VoiceSettingsView::section(const QString& header, const char* key) {
    ++sections_;
    if (!header.isEmpty()) {
        QLabel* title = textstyle::wrapping(header, textstyle::kCaptionScale, true, this);
        title->setForegroundRole(QPalette::PlaceholderText);
        title->setObjectName(QString::fromLatin1(key) + QStringLiteral(".header"));
        title->setContentsMargins(kCardInset, 8, kCardInset, 0);
        column_->addWidget(title);
    } else {
        column_->addSpacing(8);
    }
    auto* card = new textstyle::Card(QPalette::PlaceholderText, kCardOpacity, kCardRadius, this);
    card->setObjectName(QString::fromLatin1(key) + QStringLiteral(".section"));
    card->setAccessibleName(header);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(kCardInset, 4, kCardInset, 4);
    rows->setSpacing(0);
    column_->addWidget(card);
    return rows;
}

SettingsDrillRow* VoiceSettingsView::drillRow(const char* key, const QString& title,
                                              const char* symbol, bool external, QVBoxLayout* into,
                                              QLabel** value) {
    QWidget* card = into->parentWidget();
    auto* row = new SettingsDrillRow(external,
                                     SettingsDrillRow::rowLabel(symbol, title, card, value), card);
    ScreenSymbol::name(row, key, title);
    into->addWidget(row);
    // Copied into a string for the lambda, which runs long after this call, so the caller's
    // characters need not outlive it.
    const std::string which(key);
    connect(row, &QAbstractButton::clicked, this, [this, which, external] {
        if (external) {
            openLink(which.c_str());
        } else {
            push(which.c_str());
        }
    });
    return row;
}

void VoiceSettingsView::push(const char* key) {
    NavigationStack* stack = NavigationStack::of(this);
    // Checked before any page is made, so a form outside a navigation stack does nothing on a
    // click and leaves no page without an owner.
    if (stack == nullptr) return;
    const std::string which(key);
    QWidget* page = nullptr;
    if (which == "settings.more") {
        page = new VoiceMoreSettingsView(account_, context_);
    } else if (which == "settings.language") {
        // The page edits through this form's own model, so its changes reach these controls by the
        // usual notice.
        page = new LanguageSettingsView(form_->binding(), context_.queue);
    } else if (which == "settings.personal_dictionary") {
        page = new DictionarySettingsView(account_, context_);
    } else if (which == "text.title") {
        page = new TextToolsView(account_, context_);
    } else if (which == "profile.title") {
        // The page's callbacks hold the model weakly and so do not keep it alive. Once it is gone,
        // the getter answers an empty style and the setter does nothing.
        std::weak_ptr<VoiceSettingsModel> weak = form_;
        page = new WritingProfileView(
            account_,
            [weak] {
                auto form = weak.lock();
                return form ? form->preferences().style : std::string();
            },
            [weak](const std::string& style) {
                auto form = weak.lock();
                if (!form) return;
                // Read at the moment of the change, not when the page was made, so edits made in
                // between are not overwritten.
                VoicePreferences record = form->preferences();
                record.style = style;
                form->setPreferences(record);
            },
            context_);
    } else if (which == "sync.title") {
        page = new SyncPrivacyView(account_, context_.queue, context_.pool);
    }
    if (page != nullptr) stack->push(page);
}

void VoiceSettingsView::openLink(const char* key) {
    const std::string which(key);
    // A context without links falls back to a default-made SettingsLinks, here and in refresh
    // alike.
    const SettingsLinks links = context_.links ? *context_.links : SettingsLinks{};
    if (which == "settings.help_center") {
        // Worked out at each use: the program's language may have changed.
        const std::optional<std::string> page = links.helpPage();
        if (!page) return;
        // The host's own opener is preferred; the program's function is used when the host set
        // none.
        if (context_.opener.openWebPage) {
            context_.opener.openWebPage(*page);
        } else {
            openWebPage(*page);
        }
    } else if (which == "settings.contact") {
        const std::optional<std::string> address = links.contact();
        if (!address) return;
        if (context_.opener.openMailAddress) {
            context_.opener.openMailAddress(*address);
        } else {
            openMailAddress(*address);
        }
    }
}

void VoiceSettingsView::refresh() {
    const VoicePreferences& record = form_->preferences();
    {
        // Without the blocker, setChecked would send toggled and hand the record back to the model
        // as if the user had edited it.
        const QSignalBlocker quiet(realtime_);
        realtime_->setChecked(record.realtimeInput);
    }
    showIndex(style_, style_->findData(qs(record.style)));
    // The items hold int values, hence the cast. A stored strength outside 1 to 5 is not found and
    // shows no selection.
    showIndex(strength_, strength_->findData(static_cast<int>(record.strength)));
    const QString value = qs(form_->languagesValue());
    languages_->setText(value);
    languagesRow_->setAccessibleDescription(value);
    showIndex(translation_, translation_->findData(qs(record.translationTarget)));
    showIndex(appearance_, static_cast<int>(form_->appearance()));
    const SettingsLinks links = context_.links ? *context_.links : SettingsLinks{};
    help_->setVisible(links.helpPage().has_value());
    contact_->setVisible(links.contact().has_value());
    // A help section with no usable link shows nothing at all.
    const bool anyLink = !help_->isHidden() || !contact_->isHidden();
    // The test above uses isHidden, which tells a row's own state. isVisible would also be false
    // because of a hidden card, so a section once hidden could not come back.
    if (QWidget* card = help_->parentWidget()) card->setVisible(anyLink);
    // section does not return its header, so it is found by the name built there: the key plus
    // ".header".
    if (auto* header = findChild<QLabel*>(QStringLiteral("settings.group.help.header"))) {
        header->setVisible(anyLink);
    }
}

}  // namespace dovra
