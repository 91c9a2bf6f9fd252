/*
 * Builds all widgets once and afterwards only changes their visibility and texts. User actions go
 * to the model, and its change notice brings control back to refresh(), which reads everything
 * anew, so the widgets hold no state of their own. Showing the view reloads the model, and that
 * notice leads to the first refresh; hiding or destroying the view cancels what is pending. At
 * most one of the status rows is visible at a time, because each belongs to different values of a
 * single status.
 */
#include "settings/OfflineInputView.hpp"

#include "foundation/Localization.hpp"
#include "help/InfoButton.hpp"
#include "settings/OfflineInputModel.hpp"
#include "stores/LanguageDisplayName.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

namespace dovra {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The progress row: a small turning indicator and its text, one accessible element named by
// the text. It turns only while shown.
class ProgressRow final : public QWidget {
public:
    explicit ProgressRow(QWidget* parent) : QWidget(parent), timer_(this) {
        setObjectName(QStringLiteral("offline.progress"));
        QFont small = font();
        small.setPointSizeF(small.pointSizeF() * textstyle::kCaptionScale);
        setFont(small);
        // Measured after setFont, because fontMetrics() follows the font in force.
        setMinimumHeight(fontMetrics().height() + 8);
        // Twelve steps of 80 ms make one turn in 960 ms.
        timer_.setInterval(80);
        connect(&timer_, &QTimer::timeout, this, [this] {
            step_ = (step_ + 1) % 12;
            update();
        });
    }
    void setText(const QString& text) {
        text_ = text;
        setAccessibleName(text);
        update();
    }

protected:
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int side = fontMetrics().height();
        const QPointF centre(side / 2.0 + 1, height() / 2.0);
        QColor ink = palette().color(QPalette::PlaceholderText);
        for (int i = 0; i < 12; ++i) {
            // Opacity rises from 0.15 to 1.0 around the circle, and adding 12 keeps the remainder
            // from going negative. At step 3, spoke 3 gets 0 and is faintest, while spoke 2 gets
            // 11 and is fully opaque; at step 4 the brightest is spoke 3, so the light travels
            // clockwise.
            ink.setAlphaF(0.15 + 0.85 * ((i + 12 - step_) % 12) / 11.0);
            painter.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
            // Each spoke is the same upward line turned by 30 degrees per index. Without save and
            // restore the moves and turns would add up from spoke to spoke and shift the text
            // below as well.
            painter.save();
            painter.translate(centre);
            painter.rotate(i * 30.0);
            painter.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.45));
            painter.restore();
        }
        painter.setPen(palette().color(QPalette::PlaceholderText));
        // Starts the text to the right of the indicator, whose spokes end at about 0.95 of side
        // plus 1.
        painter.drawText(rect().adjusted(side + 10, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         text_);
    }

private:
    QTimer timer_;
    QString text_;
    int step_ = 0;
};

}  // namespace

// The section must not be null: the constructor, the destructor and the event handlers use it
// without a test.
OfflineInputView::OfflineInputView(std::shared_ptr<OfflineInputModel> section,
                                   std::shared_ptr<const Clock> clock, QWidget* parent)
    : QWidget(parent), section_(std::move(section)) {
    setObjectName(QStringLiteral("offline.section"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    QLabel* title =
        textstyle::wrapping(veltanText("offline.header"), textstyle::kCaptionScale, true, this);
    title->setForegroundRole(QPalette::PlaceholderText);
    title->setObjectName(QStringLiteral("offline.header"));
    // One line: beside the info button and a stretch a wrapping label is squeezed to two.
    title->setWordWrap(false);
    header->addWidget(title);
    header->addWidget(new InfoButton(InfoTopic::offline, std::move(clock), this), 0,
                      Qt::AlignVCenter);
    header->addStretch(1);
    layout->addLayout(header);

    enable_ = new QCheckBox(veltanText("offline.enable"), this);
    ScreenSymbol::name(enable_, "offline.enable", veltanText("offline.enable"));
    // toggled also fires when code changes the box, which is why refresh() blocks signals around
    // setChecked.
    connect(enable_, &QCheckBox::toggled, this, [this](bool on) { section_->setEnabled(on); });
    layout->addWidget(enable_, 0, Qt::AlignLeft);

    pickerRow_ = new QWidget(this);
    auto* pickerLayout = new QHBoxLayout(pickerRow_);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->addWidget(ScreenSymbol::plainText(veltanText("offline.language"), pickerRow_), 1);
    picker_ = new QComboBox(pickerRow_);
    ScreenSymbol::name(picker_, "offline.language", veltanText("offline.language"));
    pickerLayout->addWidget(picker_);
    // activated comes only from a choice by the user, so filling the picker in refresh() selects
    // nothing in the model. The language code travels as item data, since the visible text is a
    // display name.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        section_->selectLanguage(picker_->itemData(index).toString().toStdString());
    });
    layout->addWidget(pickerRow_);

    progress_ = new ProgressRow(this);
    layout->addWidget(progress_);
    permission_ =
        ScreenSymbol::button("offline.permission", veltanText("offline.permission"), "", this);
    connect(permission_, &QPushButton::clicked, this, [this] { section_->requestPermission(); });
    layout->addWidget(permission_, 0, Qt::AlignLeft);
    // Created without text because the label names the language; refresh() fills it in.
    setup_ = ScreenSymbol::button("offline.setup", QString(), "arrow.down.circle", this);
    connect(setup_, &QPushButton::clicked, this, [this] { section_->install(); });
    layout->addWidget(setup_, 0, Qt::AlignLeft);
    unsupported_ = textstyle::secondary({}, textstyle::kCaptionScale, this);
    unsupported_->setObjectName(QStringLiteral("offline.lang_unsupported"));
    layout->addWidget(unsupported_);
    retryColumn_ = new QWidget(this);
    auto* column = new QVBoxLayout(retryColumn_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    retryNote_ = textstyle::wrapping({}, textstyle::kCaptionScale, false, retryColumn_);
    // Starts from the label's own palette so that only the text colour changes.
    QPalette orange = retryNote_->palette();
    orange.setColor(QPalette::WindowText, textstyle::warningColor());
    retryNote_->setPalette(orange);
    column->addWidget(retryNote_);
    retry_ = ScreenSymbol::button("offline.retry", veltanText("offline.retry"), "", retryColumn_);
    // Retrying is the same call as the first setup, so the model's guard against a second running
    // installation holds here too.
    connect(retry_, &QPushButton::clicked, this, [this] { section_->install(); });
    column->addWidget(retry_, 0, Qt::AlignLeft);
    layout->addWidget(retryColumn_);

    // Comes last because refresh() touches every widget created above.
    changes_ = section_->observeChanges([this] { refresh(); });
}

OfflineInputView::~OfflineInputView() {
    // The subscription goes first, so the change that cancel() notes cannot reach refresh() in a
    // half-destroyed view.
    changes_.reset();
    // The model is shared and may outlive the view, so its pending answers are dropped here
    // explicitly.
    section_->cancel();
}

void OfflineInputView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each showing reads the permission and the language again and, when switched on, starts a new
    // check, because hiding has cleared the previous state.
    section_->reload();
}

void OfflineInputView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    section_->cancel();
}

// Safe to repeat at any time: it derives everything from the model and writes nothing back to it.
// Texts are also set on hidden rows, so a row is already right when it appears.
void OfflineInputView::refresh() {
    using Status = OfflineInputModel::Status;
    const bool on = section_->enabled();
    {
        // Without the blocker, setChecked would emit toggled and send the value straight back to
        // the model as if the user had clicked.
        const QSignalBlocker quiet(enable_);
        enable_->setChecked(on);
    }
    pickerRow_->setVisible(section_->showsPicker());
    if (section_->showsPicker()) {
        // Clearing and refilling moves the current index several times; the blocker keeps these
        // passing values from being signalled.
        const QSignalBlocker quiet(picker_);
        picker_->clear();
        for (const std::string& code : section_->pickerLanguages()) {
            picker_->addItem(qs(languageDisplayName(code)), qs(code));
        }
        // findData returns -1 for a language that is not among the items, which leaves the picker
        // with no selection.
        picker_->setCurrentIndex(picker_->findData(qs(section_->language().value_or(""))));
    }
    const Status status = section_->status();
    const std::string name = languageDisplayName(section_->language().value_or(""));
    progress_->setVisible(status == Status::progress);
    // progress_ is declared as a plain QWidget because ProgressRow is local to this file; the cast
    // holds as long as the constructor assigns nothing else to it.
    static_cast<ProgressRow*>(progress_)->setText(
        veltanText(section_->state() == OfflineModelState::downloading ? "offline.downloading"
                                                                       : "offline.checking"));
    permission_->setVisible(status == Status::permission);
    setup_->setVisible(status == Status::setup);
    const QString setupText = qs(l10n::textFormat("offline.setup", l10n::kAppTable, {name}));
    setup_->setText(setupText);
    setup_->setAccessibleName(setupText);
    unsupported_->setVisible(status == Status::unsupported);
    unsupported_->setText(
        qs(l10n::textFormat("offline.lang_unsupported", l10n::kAppTable, {name})));
    // One column serves both outcomes that can be retried; only the note's text and object name
    // tell them apart.
    retryColumn_->setVisible(status == Status::needsOnline || status == Status::failed);
    retryNote_->setText(
        veltanText(status == Status::failed ? "offline.failed" : "offline.needs_online"));
    retryNote_->setObjectName(status == Status::failed ? QStringLiteral("offline.failed")
                                                       : QStringLiteral("offline.needs_online"));
}

}  // namespace dovra
