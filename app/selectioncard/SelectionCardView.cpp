/*
 * Draws a selection card with Qt widgets and turns clicks into calls on its model. Changes travel
 * in a circle: a click changes the model, the model's published values notify the subscriptions
 * made in the constructor, and rebuild() replaces the whole content from the current phase, target
 * and disclosure state. The target picker follows its own flag through showPicker(). The view
 * holds the model weakly, so clicks go through withModel(), which does nothing once the model is
 * gone. Long texts sit in scroll areas that grow with their content up to a limit, and
 * contentChanged() reports each finished rebuild.
 */
#include "selectioncard/SelectionCardView.hpp"

#include "foundation/Localization.hpp"
#include "selectioncard/SelectionTargetPicker.hpp"
#include "ui/SymbolDrawing.hpp"
#include "ui/TextStyle.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

namespace dovra {
namespace {

QString veltan(const char* key) { return QString::fromStdString(l10n::text(key, l10n::kAppTable)); }
// Reads the other table, used here for the cancel button and the progress bar's accessible name.
QString defaultText(const char* key) {
    return QString::fromStdString(l10n::text(key, l10n::kAppDefaultTable));
}

// The muted labels, the close circle and the card's hairline all take this one palette role, so
// they follow a palette change together.
QColor secondaryColor(const QWidget& widget) {
    return widget.palette().color(QPalette::PlaceholderText);
}

// QLabel guesses the format by default, so a selected text or an answer containing tags would be
// rendered as rich text; the plain format shows it literally. Word wrap makes the label's height
// depend on its width, which SelectionContentHeight relies on.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    return label;
}

// The circular close button of the header: an "xmark" in a tinted 28 circle.
class CloseCircle : public QToolButton {
public:
    explicit CloseCircle(QWidget* parent) : QToolButton(parent) {
        setObjectName(QStringLiteral("selection-close-circle"));
        setFixedSize(28, 28);
        setCursor(Qt::ArrowCursor);
        setAutoRaise(true);
        // The button has no text, only a painted cross, so this name is what a screen reader has
        // to announce.
        setAccessibleName(veltan("desktop.close"));
    }

protected:
    // The base paint is not called, so the style draws nothing and everything visible comes from
    // here.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = secondaryColor(*this);
        fill.setAlphaF(0.14);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(rect());
        // Takes the colour afresh, because fill has been thinned to 0.14 and the cross needs the
        // full strength.
        QPen pen(secondaryColor(*this), 1.8);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // Converted to QRectF for an exact centre: the 28 square gives (14, 14), while integer
        // QRect would give 13. With r = 4 the strokes run between 10 and 18 on both axes.
        const QPointF c = QRectF(rect()).center();
        const double r = 4.0;
        painter.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
        painter.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
    }
};

// The chip's target button: the language in the accent colour on a tinted capsule, drawn here
// rather than through a style sheet (which costs the card a style of its own to build, polish
// and paint with). Faded while disabled.
class TargetChip : public QPushButton {
public:
    TargetChip(const QString& title, QWidget* parent) : QPushButton(title, parent) {
        setFlat(true);
    }

    // Has to match what paintEvent draws, as the style's own button metrics do not apply. A title
    // 60 wide and 16 high gives 80 by 24.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 2 * kPaddingX,
                metrics.height() + 2 * kPaddingY};
    }
    // Equal to the size hint, so a narrow row does not squeeze the language name.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Set before anything is drawn, so it fades the capsule, the outline and the title alike.
        if (!isEnabled()) painter.setOpacity(0.45);
        // Faded, not greyed: the disabled group's highlight is grey.
        const QColor accent = palette().color(QPalette::Active, QPalette::Highlight);
        QColor tint = accent;
        tint.setAlphaF(0.12);
        // With the base paint replaced, this outline is the only sign of keyboard focus.
        painter.setPen(hasFocus() ? QPen(accent, 1.0) : QPen(Qt::NoPen));
        painter.setBrush(tint);
        // A pen 1 wide is centred on its path, so half of it falls outside. The half-unit inset
        // keeps the outline within the widget.
        const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.drawRoundedRect(area, kRadius, kRadius);
        painter.setPen(accent);
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    static constexpr int kPaddingX = 10;
    static constexpr int kPaddingY = 4;
    static constexpr double kRadius = 11.0;
};

}  // namespace

// --- primary button ---------------------------------------------------------------------------

SelectionPrimaryButtonStyle::SelectionPrimaryButtonStyle(const QString& title, QWidget* parent)
    : QPushButton(title, parent) {
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    setFont(bold);
    // Expands sideways so that it can share the button row's width with the close button, while
    // its height stays at the size hint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title);
}

// Adds 16 on the left and right and 10 above and below: a title 50 by 17 gives 82 by 37, with room
// for the round ends.
QSize SelectionPrimaryButtonStyle::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 32, metrics.height() + 20};
}

void SelectionPrimaryButtonStyle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Highlight);
    // The painting bypasses the style, so the pressed state has to be shown here, by a lighter
    // fill.
    fill.setAlphaF(isDown() ? 0.75 : 1.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A radius of half the height turns both ends into half circles. For a widget 37 high the area
    // is 36 high and the radius 18.
    painter.drawRoundedRect(area, area.height() / 2, area.height() / 2);
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::HighlightedText), 1.0, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        // Inset by 2 on every side, the ring is 4 lower, so its radius shrinks by 2 to stay
        // parallel to the capsule: 32 high with radius 16 inside 36 high with radius 18.
        painter.drawRoundedRect(area.adjusted(2, 2, -2, -2), area.height() / 2 - 2,
                                area.height() / 2 - 2);
    }
    painter.setPen(Qt::white);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// --- bounded scroll ---------------------------------------------------------------------------

int SelectionContentHeight::measure(const QWidget& content, int width) {
    // A wrapped label grows taller as it gets narrower, so its height must be asked for the actual
    // width. The plain size hint serves only content whose height does not depend on width.
    if (content.hasHeightForWidth()) return content.heightForWidth(width);
    return content.sizeHint().height();
}

SelectionBoundedScroll::SelectionBoundedScroll(QWidget* content, int maxHeight, QWidget* parent)
    : QScrollArea(parent), maxHeight_(maxHeight) {
    // The scroll area takes ownership of the content, which is why callers may create it without a
    // parent.
    setWidget(content);
    // Makes the content follow the viewport's width, so text wraps there. With the horizontal bar
    // switched off, wrapping is what keeps long lines reachable.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAlignment(Qt::AlignTop | Qt::AlignLeft);
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    // Layout requests and font changes are delivered to the content, not to this widget; the
    // filter lets eventFilter() notice them and measure again.
    content->installEventFilter(this);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Tells the surrounding layout to ask heightForWidth() instead of relying on the size hint
    // alone.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    refit();
}

int SelectionBoundedScroll::heightForWidth(int width) const {
    const QWidget* content = widget();
    const int measured = content ? SelectionContentHeight::measure(*content, width) : 0;
    // With a limit of 280, content of 120 gives 120 and content of 500 gives 280 and scrolls.
    // Empty or missing content measures 0 and still gives 1.
    return std::min(maxHeight_, std::max(1, measured));
}

void SelectionBoundedScroll::refit() {
    // Before the first layout the viewport may have no useful width yet, so the widget's own width
    // stands in.
    const int width = viewport()->width() > 1 ? viewport()->width() : this->width();
    const int fitted = heightForWidth(width);
    // Setting a fixed height causes further layout and resize events. Acting only on a real change
    // lets that settle instead of repeating.
    if (fitted != height_) {
        height_ = fitted;
        setFixedHeight(height_);
        updateGeometry();
    }
}

QSize SelectionBoundedScroll::sizeHint() const {
    return {QScrollArea::sizeHint().width(), height_};
}
// Zero width lets the card be narrower than the text's natural line, while the height stays at the
// fitted value.
QSize SelectionBoundedScroll::minimumSizeHint() const { return {0, height_}; }

void SelectionBoundedScroll::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // Only the width affects wrapping. A change of height is usually refit()'s own doing and must
    // not trigger another one.
    if (event->size().width() != event->oldSize().width()) refit();
}

bool SelectionBoundedScroll::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() &&
        (event->type() == QEvent::LayoutRequest || event->type() == QEvent::FontChange)) {
        refit();
    }
    // The event is observed, not consumed: QScrollArea uses the same filter to keep its content
    // and scroll bars in step.
    return QScrollArea::eventFilter(watched, event);
}

// --- card -------------------------------------------------------------------------------------

std::string SelectionCardView::namingLocale() {
    // Language names appear in the user's first preferred language, or in English when the list is
    // empty.
    const std::vector<std::string>& languages = l10n::preferredLanguages();
    return languages.empty() ? std::string("en") : languages.front();
}

SelectionCardView::SelectionCardView(const std::shared_ptr<SelectionCardModel>& model, bool chrome,
                                     QWidget* parent)
    : QWidget(parent), model_(model), chrome_(chrome) {
    setObjectName(QStringLiteral("selection-card"));
    // Without chrome paintEvent() draws nothing, so what lies behind the card has to show through.
    setAttribute(Qt::WA_TranslucentBackground, !chrome);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(16, 12, 16, 14);
    column_->setSpacing(0);
    // Each subscription answers at once with the current value: build once, after all of them.
    auto redraw = [this](const auto&) {
        if (subscribed_) rebuild();
    };
    subscriptions_.push_back(model->phase().subscribe(redraw));
    subscriptions_.push_back(model->target().subscribe(redraw));
    subscriptions_.push_back(model->originalOpen().subscribe(redraw));
    subscriptions_.push_back(
        model->choosingTarget().subscribe([this](bool open) { showPicker(open); }));
    subscribed_ = true;
    rebuild();
}

// The callbacks capture this, so they are dropped before any other member of the view is
// destroyed.
SelectionCardView::~SelectionCardView() { subscriptions_.clear(); }

// Does nothing when the model is gone. Otherwise the local shared_ptr keeps it alive until the
// action returns, even if the action closes the card.
template <typename Action>
void SelectionCardView::withModel(Action action) {
    // The model may close its own panel (and free itself there) from inside the call.
    if (const std::shared_ptr<SelectionCardModel> model = model_.lock()) action(*model);
}

// Reads the phase at the time of the click, so the text copied is the current result. Copying
// precedes close() because closing may tear the card down; a phase without a result returns early
// and leaves the card open.
void SelectionCardView::copyResult() {
    withModel([](SelectionCardModel& model) {
        const SelectionCardModel::Phase& phase = model.phase().value();
        if (const auto* translated = std::get_if<SelectionCardModel::Translated>(&phase)) {
            model.services().copy(translated->result.text);
        } else if (const auto* polished = std::get_if<SelectionCardModel::Polished>(&phase)) {
            model.services().copy(polished->text);
        } else {
            return;
        }
        model.close();
    });
}

void SelectionCardView::rebuild() {
    const std::shared_ptr<SelectionCardModel> model = model_.lock();
    if (!model) return;
    // Starting a card already shown working (its first start) changes nothing on screen.
    const bool working =
        std::holds_alternative<SelectionCardModel::Working>(model->phase().value());
    // builtWorkingFor_ remembers the target for which the working content was drawn. A card
    // created for "fr" is drawn once by the constructor, and the first start() stops here.
    // Changing the target to "de" meanwhile does not match and draws again.
    if (working && builtWorkingFor_ == model->target().value() && content_ != nullptr) return;
    // Cleared outside the working phase, so a retry after a failure draws the progress bar even
    // though the target is the same.
    builtWorkingFor_ = working ? std::optional<std::string>(model->target().value()) : std::nullopt;
    if (content_ != nullptr) {
        column_->removeWidget(content_);
        content_->hide();
        // A rebuild is often triggered by a button inside this very content: retry calls start(),
        // which sets the phase and arrives here while that button is still emitting its signal.
        // Deleting later lets the click finish, and hiding removes the old rows from view at once.
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    auto* rows = new QVBoxLayout(content_);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    column_->addWidget(content_);

    const std::string locale = namingLocale();
    // A reference into the model, valid throughout because the local shared_ptr holds the model
    // until the rebuild is done.
    const SelectionCardModel::Phase& phase = model->phase().value();

    // Header.
    auto* header = new QWidget(content_);
    header->setMinimumHeight(32);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    // Polishing has no target language, so its header carries only the button on the right.
    if (model->mode() == SelectionMode::translate) {
        auto* chip = new QWidget(header);
        chip->setObjectName(QStringLiteral("selection-chip"));
        auto* chipRow = new QHBoxLayout(chip);
        chipRow->setContentsMargins(0, 0, 0, 0);
        chipRow->setSpacing(6);
        std::string source;
        // The source language is known only from an answer. In other phases, or when it has no
        // name, the arrow stands alone; a detected "fr" with English names reads "French" before
        // the arrow.
        if (const auto* translated = std::get_if<SelectionCardModel::Translated>(&phase)) {
            source = SelectionCardModel::sourceName(translated->result.sourceLanguage, locale);
        }
        const QString arrow = QString::fromUtf8("\u2192");
        auto* mark = new QLabel(chip);
        mark->setObjectName(QStringLiteral("selection-source"));
        mark->setTextFormat(Qt::PlainText);
        mark->setText(source.empty() ? arrow : QString::fromStdString(source) + " " + arrow);
        textstyle::style(mark, textstyle::kCalloutScale, false);
        QPalette quiet = mark->palette();
        quiet.setColor(QPalette::WindowText, secondaryColor(*this));
        mark->setPalette(quiet);
        chipRow->addWidget(mark);

        const QString name = QString::fromStdString(
            SelectionCardModel::languageName(model->target().value(), locale));
        auto* button = new TargetChip(name + QString::fromUtf8(" \u25BE"), chip);
        button->setObjectName(QStringLiteral("selection-target-chip"));
        // Names the purpose and the language but leaves out the triangle, which is only a visual
        // hint.
        button->setAccessibleName(veltan("selection.target") + ": " + name);
        textstyle::style(button, textstyle::kCalloutScale, true);
        // Matches changeTarget(), which ignores any choice on a card without text.
        button->setEnabled(model->hasText());
        // Only raises the flag; the subscription to choosingTarget() opens the picker, so the flag
        // and the picker stay in step whoever changes it.
        connect(button, &QPushButton::clicked, this,
                [this] { withModel([](SelectionCardModel& m) { m.choosingTarget().set(true); }); });
        chipRow->addWidget(button);
        headerRow->addWidget(chip);
    }
    // Takes up the free width and pushes the button to the right edge; the spacing after it keeps
    // a gap of 8 when nothing is left to take up.
    headerRow->addStretch(1);
    headerRow->addSpacing(8);
    // Both buttons call close(), so cancelling ends the card as well as the request.
    if (working) {
        auto* cancel = new QPushButton(defaultText("action.cancel"), header);
        cancel->setObjectName(QStringLiteral("selection-cancel"));
        cancel->setAccessibleName(cancel->text());
        connect(cancel, &QPushButton::clicked, this,
                [this] { withModel([](SelectionCardModel& m) { m.close(); }); });
        headerRow->addWidget(cancel);
    } else {
        auto* close = new CloseCircle(header);
        connect(close, &QToolButton::clicked, this,
                [this] { withModel([](SelectionCardModel& m) { m.close(); }); });
        headerRow->addWidget(close);
    }
    rows->addWidget(header);

    // The button row of every phase but working.
    auto addButtonRow = [&](const QString& primaryTitle, auto primaryAction) {
        auto* row = new QHBoxLayout();
        row->setSpacing(8);
        // An empty title means there is no main action: the close button is then alone and fills
        // the row. With both, the equal stretch factors share the width.
        if (!primaryTitle.isEmpty()) {
            auto* primary = new SelectionPrimaryButtonStyle(primaryTitle, content_);
            primary->setObjectName(QStringLiteral("selection-primary"));
            connect(primary, &QPushButton::clicked, this, primaryAction);
            row->addWidget(primary, 1);
        }
        auto* close = new QPushButton(veltan("desktop.close"), content_);
        close->setObjectName(QStringLiteral("selection-close"));
        close->setAccessibleName(close->text());
        close->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Adds 8 to the style's natural height, 24 becoming 32 for example, to bring it nearer to
        // the taller primary button beside it.
        close->setMinimumHeight(close->sizeHint().height() + 8);
        connect(close, &QPushButton::clicked, this,
                [this] { withModel([](SelectionCardModel& m) { m.close(); }); });
        row->addWidget(close, 1);
        rows->addLayout(row);
    };

    auto addResult = [&](const std::string& text) {
        // Created without a parent because the scroll area below takes ownership of it.
        auto* result = plainLabel(QString::fromStdString(text), nullptr);
        result->setObjectName(QStringLiteral("selection-result-text"));
        result->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Styled before the scroll area is built, since its constructor measures the text with the
        // font the label has at that point.
        textstyle::style(result, textstyle::kTitle3Scale, false);
        result->setAccessibleName(result->text());
        auto* scroll = new SelectionBoundedScroll(result, 280, content_);
        scroll->setObjectName(QStringLiteral("selection-result"));
        rows->addWidget(scroll);

        auto* disclosure = new QToolButton(content_);
        disclosure->setObjectName(QStringLiteral("selection-original-toggle"));
        disclosure->setText(veltan("selection.original"));
        disclosure->setAccessibleName(disclosure->text());
        disclosure->setCheckable(true);
        // Set before toggled is connected. Otherwise restoring the open state would emit the
        // signal and write to the model in the middle of a rebuild.
        disclosure->setChecked(model->originalOpen().value());
        disclosure->setArrowType(model->originalOpen().value() ? Qt::DownArrow : Qt::RightArrow);
        disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        disclosure->setAutoRaise(true);
        textstyle::style(disclosure, textstyle::kCaptionScale, false);
        // The model's new value leads to a full rebuild, which sets the arrow and adds or omits
        // the original text, so the slot changes no widget itself.
        connect(disclosure, &QToolButton::toggled, this, [this](bool open) {
            withModel([open](SelectionCardModel& m) { m.originalOpen().set(open); });
        });
        rows->addWidget(disclosure);
        // While closed the original is not created at all, so it takes no height when the window
        // is sized.
        if (model->originalOpen().value()) {
            auto* original = plainLabel(QString::fromStdString(model->original()), nullptr);
            original->setObjectName(QStringLiteral("selection-original-text"));
            original->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                              Qt::TextSelectableByKeyboard);
            textstyle::style(original, textstyle::kCaptionScale, false);
            QPalette quiet = original->palette();
            quiet.setColor(QPalette::WindowText, secondaryColor(*this));
            original->setPalette(quiet);
            original->setContentsMargins(0, 4, 0, 0);
            // A lower limit than the 280 of the result, so a long original does not crowd out the
            // answer.
            auto* originalScroll = new SelectionBoundedScroll(original, 150, content_);
            originalScroll->setObjectName(QStringLiteral("selection-original"));
            rows->addWidget(originalScroll);
        }
        addButtonRow(veltan("selection.copy"), [this] { copyResult(); });
    };

    if (const auto* translated = std::get_if<SelectionCardModel::Translated>(&phase)) {
        addResult(translated->result.text);
    } else if (const auto* polished = std::get_if<SelectionCardModel::Polished>(&phase)) {
        addResult(polished->text);
    } else if (const auto* failed = std::get_if<SelectionCardModel::Failed>(&phase)) {
        auto* message = plainLabel(QString::fromStdString(failed->message), content_);
        message->setObjectName(QStringLiteral("selection-error"));
        message->setAccessibleName(message->text());
        rows->addWidget(message);
        // An error that retrying cannot cure gives an empty title and thus a row with only the
        // close button. A retry passes the existing call back to start(), where changeTarget()
        // would make a new one.
        addButtonRow(failed->retry ? veltan("selection.retry") : QString(),
                     [this] { withModel([](SelectionCardModel& m) { m.start(m.call()); }); });
    } else if (working) {
        // The bar in the middle of a band at least 72 high; margins of a layout, not of a style
        // sheet, which would cost the card a style of its own.
        auto* band = new QWidget(content_);
        band->setMinimumHeight(72);
        auto* bandRows = new QVBoxLayout(band);
        // Margins of 31 above and below take 62 of the 72, leaving 10 for the bar.
        bandRows->setContentsMargins(0, 31, 0, 31);
        auto* progress = new QProgressBar(band);
        progress->setObjectName(QStringLiteral("selection-progress"));
        progress->setAccessibleName(defaultText("bar.processing"));
        // An empty range switches QProgressBar to its busy animation, as the request reports no
        // progress to measure.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        bandRows->addWidget(progress);
        rows->addWidget(band);
    } else {
        // The branches above cover four of the variant's five phases, so this one is SignedOut.
        // The empty action only fills the parameter: without a title no button is made to use it.
        auto* signin = plainLabel(veltan("selection.signin"), content_);
        signin->setObjectName(QStringLiteral("selection-signin"));
        signin->setAccessibleName(signin->text());
        rows->addWidget(signin);
        addButtonRow(QString(), [] {});
    }
    // A widget added to a parent that is already visible starts hidden, so the new content is
    // shown explicitly.
    content_->show();
    // Heights asked while the rows were still being added are cached along the card's layouts;
    // the window is sized from the finished content.
    content_->updateGeometry();
    // Sent last, when the content can be measured. The first one is sent from within the
    // constructor, before an owner could connect to it.
    Q_EMIT contentChanged();
}

void SelectionCardView::showPicker(bool open) {
    if (!open) {
        // The subscription's first answer is usually false with no picker open, so there may be
        // nothing to close.
        if (picker_ != nullptr) {
            picker_->hide();
            // Choosing a language calls changeTarget(), which lowers the flag and arrives here
            // while the picker's own callback is still running; deleting later lets that callback
            // return.
            picker_->deleteLater();
            picker_ = nullptr;
        }
        return;
    }
    const std::shared_ptr<SelectionCardModel> model = model_.lock();
    // An open picker is left as it is, so raising the flag twice does not stack a second one.
    if (!model || picker_ != nullptr) return;
    // The callbacks hold the model weakly and never the view, so an open picker neither keeps the
    // model alive nor touches a view that is gone.
    std::weak_ptr<SelectionCardModel> weak = model_;
    picker_ = new SelectionTargetPicker(
        model->target().value(), namingLocale(),
        [weak](const std::string& code) {
            if (const auto m = weak.lock()) m->changeTarget(code);
        },
        [weak] {
            // Dismissing goes through the flag too, which brings showPicker(false) back to remove
            // the picker and leaves the chip ready for another click.
            if (const auto m = weak.lock()) m->choosingTarget().set(false);
        },
        window());
    picker_->open();
}

void SelectionCardView::paintEvent(QPaintEvent*) {
    if (!chrome_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half of the 0.5 pen, so the hairline along the rounded edge is not cut off at the widget's
    // border.
    const QRectF area = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
    QPainterPath path;
    path.addRoundedRect(area, 22, 22);
    // Filled before the outline is drawn on the same path, so the hairline lies on top and follows
    // the corners exactly.
    painter.fillPath(path, palette().color(QPalette::Window));
    QColor hairline = secondaryColor(*this);
    hairline.setAlphaF(0.18);
    painter.setPen(QPen(hairline, 0.5));
    painter.drawPath(path);
}

}  // namespace dovra
