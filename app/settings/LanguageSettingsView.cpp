#include "settings/LanguageSettingsView.hpp"

#include "desktop/LocalizedText.hpp"
#include "foundation/Localization.hpp"
#include "help/HelpTextStyle.hpp"
#include "help/VeltanInfoButton.hpp"
#include "screens/ScreenSymbol.hpp"
#include "settings/LanguageSettings.hpp"
#include "stores/LanguageCatalog.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <set>

namespace dovra {
namespace {

std::string programLocale() {
    const std::vector<std::string>& texts = l10n::preferredLanguages();
    return texts.empty() ? std::string("en") : texts.front();
}

// A language row: the name and code, then a check in the highlight colour while chosen. The
// whole row is the button, drawn without button chrome; a chosen row is a checked one, which
// is how a screen reader hears it selected.
class LanguageRow final : public QPushButton {
public:
    LanguageRow(const QString& text, QWidget* parent) : QPushButton(text, parent) {
        setCheckable(true);
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(text);
        setMinimumHeight(fontMetrics().height() + 12);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (isDown() || hasFocus()) {
            QColor shade = palette().color(QPalette::Highlight);
            shade.setAlphaF(isDown() ? 0.18 : 0.08);
            painter.fillRect(rect(), shade);
        }
        const int side = fontMetrics().height();
        const QRect textArea = rect().adjusted(10, 0, -(side + 16), 0);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter, text());
        if (isChecked()) {
            const QRect check(width() - side - 10, (height() - side) / 2, side, side);
            painter.drawPixmap(
                check, ScreenSymbol::drawn("checkmark", side, palette().color(QPalette::Highlight),
                                           devicePixelRatioF()));
        }
    }
    // A click toggles through the list, not by itself.
    void nextCheckState() override {}
};

}  // namespace

LanguageSettingsView::LanguageSettingsView(PreferencesBinding preferences,
                                           std::shared_ptr<MainQueue> queue, QWidget* parent)
    : QWidget(parent),
      list_(std::make_unique<LanguageSettings>(std::move(preferences), programLocale(),
                                               std::move(queue))) {
    setObjectName(QStringLiteral("lang.title"));
    setWindowTitle(veltanText("lang.title"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 0);
    outer->setSpacing(8);

    // The first section: the title with its info button, the note.
    auto* heading = new QHBoxLayout;
    QLabel* title =
        helptext::wrapping(veltanText("lang.title"), helptext::kHeadlineScale, true, this);
    title->setObjectName(QStringLiteral("lang.heading"));
    heading->addWidget(title);
    heading->addWidget(new VeltanInfoButton("language", this), 0, Qt::AlignVCenter);
    heading->addStretch(1);
    outer->addLayout(heading);
    note_ = helptext::secondary(veltanText("lang.multi_note"), helptext::kCaptionScale, this);
    note_->setObjectName(QStringLiteral("lang.multi_note"));
    outer->addWidget(note_);

    search_ = new QLineEdit(this);
    search_->setPlaceholderText(veltanText("lang.search"));
    search_->setClearButtonEnabled(true);
    ScreenSymbol::name(search_, "lang.search", veltanText("lang.search"));
    outer->addWidget(search_);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        list_->setQuery(text.toStdString());
        // Drawn at once: the rows follow each key.
        refresh();
    });

    // The second section: the count, then the rows.
    count_ = helptext::secondary({}, helptext::kCaptionScale, this);
    count_->setObjectName(QStringLiteral("lang.count"));
    outer->addWidget(count_);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (const std::string& code : LanguageCatalog::supported()) {
        auto* row = new LanguageRow(QString::fromStdString(list_->rowText(code)), content);
        row->setObjectName(QString::fromStdString("lang.row." + code));
        rows->addWidget(row);
        rows_.emplace(code, row);
        connect(row, &QPushButton::clicked, this, [this, code] { list_->toggle(code); });
    }
    rows->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    changes_ = list_->observeChanges([this] { refresh(); });
}

LanguageSettingsView::~LanguageSettingsView() {
    if (alert_) alert_->deleteLater();
}

QMessageBox* LanguageSettingsView::limitAlert() const { return alert_.data(); }

QPushButton* LanguageSettingsView::row(const std::string& code) const {
    auto found = rows_.find(code);
    return found == rows_.end() ? nullptr : found->second;
}

void LanguageSettingsView::refresh() {
    note_->setVisible(list_->showsMultiNote());
    const std::vector<std::string> chosen = list_->selected();
    count_->setText(QString::fromStdString(
        l10n::textFormat("lang.count", l10n::kAppTable,
                         {static_cast<long long>(chosen.size()),
                          static_cast<long long>(LanguageSettings::kLimit)})));
    const std::set<std::string> picked(chosen.begin(), chosen.end());
    for (auto& [code, row] : rows_) row->setChecked(picked.count(code) != 0);
    if (!filtered_ || list_->query() != shownQuery_) {
        filtered_ = true;
        shownQuery_ = list_->query();
        const std::vector<std::string> found = list_->rows();
        const std::set<std::string> shown(found.begin(), found.end());
        for (auto& [code, row] : rows_) row->setVisible(shown.count(code) != 0);
    }

    if (list_->limitNotice() && !alert_) {
        auto* box = new QMessageBox(QMessageBox::Information, veltanText("lang.limit"),
                                    veltanText("lang.limit"), QMessageBox::NoButton, window());
        box->setObjectName(QStringLiteral("lang.limit"));
        box->setAccessibleName(veltanText("lang.limit"));
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton* ok = box->addButton(defaultText("OK"), QMessageBox::RejectRole);
        ScreenSymbol::name(ok, "OK", defaultText("OK"));
        LanguageSettings* list = list_.get();
        connect(box, &QMessageBox::finished, this, [list] { list->dismissLimitNotice(); });
        alert_ = box;
        box->open();
    }
}

}  // namespace dovra
