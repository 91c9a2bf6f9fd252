#pragma once

#include <QPushButton>
#include <QStaticText>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QHBoxLayout;

namespace dovra {

// One choice out of a few, side by side: the usage period, a recording's tab, the sign-in
// form's mode. The chosen segment is filled with the palette's highlight and labelled in its
// highlighted text, the others sit on the base colour inside one frame. A segment chosen by a
// click, by Space or by assistive technology's toggle action reports alike; setting the
// current segment from the model reports nothing. Main thread only.
class SegmentedPicker final : public QWidget {
public:
    class Segment;

    explicit SegmentedPicker(QWidget* parent = nullptr);

    // Adds a segment named `objectName`, labelled and accessibly named `text`; `stretch`
    // widens the segments alike to fill the row.
    QPushButton* addSegment(const QString& objectName, const QString& text, bool stretch = false);
    // Called with the segment's index when the user chooses one that was not chosen.
    void onChosen(std::function<void(int)> chosen) { chosen_ = std::move(chosen); }
    void setCurrent(int index);
    int current() const { return current_; }
    QPushButton* segment(int index) const;
    int count() const { return static_cast<int>(segments_.size()); }

private:
    void choose(int index);

    QHBoxLayout* row_ = nullptr;
    std::vector<Segment*> segments_;
    std::function<void(int)> chosen_;
    int current_ = -1;
    bool setting_ = false;
};

class SegmentedPicker::Segment final : public QPushButton {
public:
    Segment(const QString& text, QWidget* parent);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Laid out once per text and font, not at every paint.
    QStaticText label_;
    QFont labelFont_;
};

}  // namespace dovra
