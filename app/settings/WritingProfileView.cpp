/*
 * Builds the writing-profile page once in the constructor and from then on only copies the model's
 * state into it. A pick or a click goes to the model; its change notice leads to refresh(), which
 * sets the default picker, the application rows, the empty note and the message. The rows are
 * remade only when the list of applications differs from the one in shownRows_; otherwise just
 * their pickers are set. Widgets hold no state of their own that has to be read back.
 */
#include "settings/WritingProfileView.hpp"

#include "ui/ScreenPalette.hpp"

#include "help/VeltanInfoButton.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace dovra {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* sectionTitle(const QString& text, const char* key, QWidget* parent) {
    QLabel* title = textstyle::wrapping(text, textstyle::kHeadlineScale, true, parent);
    ScreenSymbol::name(title, key, text);
    return title;
}

// Shows `style` in the picker; a style outside the five shows none.
void showStyle(QComboBox* picker, const std::string& style) {
    // findData gives -1 for a style the picker lacks, and setCurrentIndex(-1) clears the
    // selection. The blocker keeps this change from being signalled as a new choice.
    const QSignalBlocker quiet(picker);
    picker->setCurrentIndex(picker->findData(qs(style)));
}

}  // namespace

WritingProfileView::WritingProfileView(std::shared_ptr<DovraAccount> account,
                                       std::function<std::string()> style,
                                       std::function<void(const std::string&)> setStyle,
                                       const ScreenContext& context, QWidget* parent)
    : QWidget(parent) {
    model_ = WritingProfileModel::create(std::move(account), std::move(style), std::move(setStyle),
                                         context);
    setWindowTitle(veltanText("profile.title"));
    setObjectName(QStringLiteral("profile.title"));
    setAccessibleName(veltanText("profile.title"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);

    // The default style.
    auto* header = new QHBoxLayout();
    header->addWidget(sectionTitle(veltanText("profile.header"), "profile.header", content));
    header->addWidget(new VeltanInfoButton("appstyle", content));
    header->addStretch(1);
    column->addLayout(header);
    auto* defaultRow = new QHBoxLayout();
    auto* defaultLabel = new QLabel(veltanText("profile.default"), content);
    defaultLabel->setTextFormat(Qt::PlainText);
    defaultStyle_ = stylePicker(content);
    ScreenSymbol::name(defaultStyle_, "profile.default", veltanText("profile.default"));
    defaultLabel->setBuddy(defaultStyle_);
    defaultRow->addWidget(defaultLabel);
    defaultRow->addStretch(1);
    defaultRow->addWidget(defaultStyle_);
    column->addLayout(defaultRow);
    // QComboBox emits activated only when the user chooses, even if the same entry is chosen
    // again, so the index set by refresh() is never written back to the host.
    connect(defaultStyle_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0)
            model_->setDefaultStyle(defaultStyle_->itemData(index).toString().toStdString());
    });

    // The applications.
    column->addSpacing(12);
    column->addWidget(sectionTitle(veltanText("profile.apps"), "profile.apps", content));
    auto* rowsHost = new QWidget(content);
    // The rows have a layout of their own, so rebuildRows() can empty it completely without
    // touching the headings, the note or the message around it.
    rows_ = new QVBoxLayout(rowsHost);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(2);
    column->addWidget(rowsHost);
    noApps_ =
        textstyle::secondary(veltanText("profile.no_apps"), textstyle::kCaptionScale, content);
    ScreenSymbol::name(noApps_, "profile.no_apps", noApps_->text());
    noApps_->hide();
    column->addWidget(noApps_);

    // The last refusal.
    message_ = textstyle::wrapping({}, textstyle::kCaptionScale, false, content);
    message_->setObjectName(QStringLiteral("profile.message"));
    QPalette orange = message_->palette();
    orange.setColor(QPalette::WindowText, textstyle::warningColor());
    message_->setPalette(orange);
    message_->hide();
    column->addWidget(message_);
    column->addStretch(1);

    scroll->setWidget(content);
    outer->addWidget(scroll);

    // Subscribed last, because refresh() uses the pickers, labels and row layout created above.
    // changes_ is declared after model_ and is therefore destroyed before the view lets go of the
    // model.
    changes_ = model_->observeChanges([this] { refresh(); });
}

WritingProfileView::~WritingProfileView() = default;

void WritingProfileView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored; those do not cause another read.
    if (!event->spontaneous()) model_->reload();
}

// Each entry shows the localized name and carries the stored name as its data, which is what gets
// compared and saved. Entries follow the order of styles(), so an index from defaultStyleIndex()
// is also an index in this picker.
QComboBox* WritingProfileView::stylePicker(QWidget* parent) const {
    auto* picker = new QComboBox(parent);
    for (const std::string& name : WritingProfileModel::styles()) {
        picker->addItem(defaultText("style." + name), qs(name));
    }
    // A combo box selects the first entry added to it; clearing that avoids showing a style nobody
    // chose.
    picker->setCurrentIndex(-1);
    return picker;
}

void WritingProfileView::refresh() {
    const std::optional<std::size_t> index = model_->defaultStyleIndex();
    {
        const QSignalBlocker quiet(defaultStyle_);
        defaultStyle_->setCurrentIndex(index ? static_cast<int>(*index) : -1);
    }

    ShownRows rows{model_->overrides(), model_->recentWithoutOverride()};
    // Rows count as the same when the applications and their order match; styles are left out.
    // Changing one application's style keeps the rows, while giving a recent application a style
    // takes the overrides from, say, 1 to 2 and rebuilds them. The sizes are compared first
    // because this form of std::equal takes the second range to be as long as the first.
    if (!shownRows_ || shownRows_->overrides.size() != rows.overrides.size() ||
        shownRows_->recent != rows.recent ||
        !std::equal(rows.overrides.begin(), rows.overrides.end(), shownRows_->overrides.begin(),
                    [](const auto& a, const auto& b) { return a.app == b.app; })) {
        rebuildRows(rows);
    } else {
        // Same applications: the pickers follow the stored styles (a refused pick goes back),
        // and focus stays where it is.
        for (int i = 0; i < static_cast<int>(rows.overrides.size()); ++i) {
            // Override rows are laid out before the recent ones, so position i is override i: with
            // 2 overrides and 3 recent applications, items 0 and 1 have pickers and items 2 to 4
            // are left alone.
            QWidget* row = rows_->itemAt(i)->widget();
            if (auto* picker = row->findChild<QComboBox*>()) {
                showStyle(picker, rows.overrides[static_cast<std::size_t>(i)].style);
            }
        }
        shownRows_ = rows;
    }
    // Before the first read comes back both lists are empty too, so loaded() keeps the note from
    // claiming there are no applications.
    noApps_->setVisible(model_->loaded() && model_->showsNoApps());

    const auto& message = model_->message();
    message_->setText(message ? qs(*message) : QString());
    message_->setAccessibleName(message_->text());
    message_->setVisible(message.has_value());
}

void WritingProfileView::rebuildRows(const ShownRows& rows) {
    // takeAt hands over the layout item but not its widget, so both are disposed of here.
    // deleteLater keeps a row alive until control is back in the event loop, in case one of its
    // own signals is still being handled.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    for (const WritingProfileModel::OverrideRow& entry : rows.overrides) {
        auto* row = new QWidget();
        row->setObjectName(QStringLiteral("profile.override"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(4, 2, 4, 2);
        QLabel* app = ScreenSymbol::plainText(qs(entry.app), row);
        app->setAccessibleName(qs(entry.app));
        auto* picker = stylePicker(row);
        picker->setObjectName(QStringLiteral("profile.style"));
        // The pickers look alike from row to row, so assistive tools are given the application's
        // name to tell them apart.
        picker->setAccessibleName(qs(entry.app));
        picker->setFixedWidth(140);
        showStyle(picker, entry.style);
        auto* remove =
            ScreenSymbol::iconButton("action.delete", defaultText("action.delete"), "trash", row);
        remove->setAccessibleDescription(qs(entry.app));
        remove->setPalette(
            screenpalette::withText(remove->palette(), screenpalette::Tone::destructive));
        line->addWidget(app);
        line->addStretch(1);
        line->addWidget(picker);
        line->addWidget(remove);
        // The handlers outlive `rows`, which is a local of refresh(), so they keep their own copy
        // of the name.
        const std::string id = entry.app;
        connect(picker, &QComboBox::activated, this, [this, picker, id](int index) {
            if (index < 0) return;
            model_->setStyle(id, picker->itemData(index).toString().toStdString());
        });
        connect(remove, &QToolButton::clicked, this, [this, id] { model_->remove(id); });
        // The row was made without a parent; adding it to the layout makes it a child of the
        // widget that holds the layout.
        rows_->addWidget(row);
    }
    for (const std::string& app : rows.recent) {
        auto* row = new QWidget();
        row->setObjectName(QStringLiteral("profile.recent"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(4, 2, 4, 2);
        QLabel* name = ScreenSymbol::plainText(qs(app), row);
        name->setAccessibleName(qs(app));
        name->setForegroundRole(QPalette::PlaceholderText);
        QPushButton* add =
            ScreenSymbol::button("profile.add_app", veltanText("profile.add_app"), {}, row);
        add->setAccessibleDescription(qs(app));
        line->addWidget(name);
        line->addStretch(1);
        line->addWidget(add);
        // Capturing `app` by value copies the string even though the loop variable is a reference.
        connect(add, &QPushButton::clicked, this, [this, app] { model_->addApp(app); });
        rows_->addWidget(row);
    }
    // Remembered for the next refresh(), which compares against it to decide whether these rows
    // can stay.
    shownRows_ = rows;
}

}  // namespace dovra
