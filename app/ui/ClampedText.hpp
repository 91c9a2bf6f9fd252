#pragma once

#include <QString>
#include <QWidget>

namespace dovra {

// Plain text wrapped to the widget's width and cut after `maxLines` lines, the last one ending
// in an ellipsis when the text goes on: a long entry shows its start, not its whole. The
// accessible name is the whole text.
class ClampedText final : public QWidget {
public:
    ClampedText(const QString& text, int maxLines, QWidget* parent = nullptr);

    // The lines as shown at `width`, the last one elided when the text is cut.
    QStringList shownLines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    int maxLines_;
};

}  // namespace dovra
