#pragma once

#include "selection/SelectionServices.hpp"

#include <QColor>
#include <QPixmap>
#include <QPoint>
#include <QSize>
#include <QWidget>

#include <cstddef>
#include <memory>
#include <vector>

namespace dovra {

class SelectionCardView;

// The frameless window of one selection card, next to the pointer; it takes the keyboard so
// Escape and the card's buttons answer at once. It holds its model weakly.
class SelectionPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 440;

    explicit SelectionPanel(const std::shared_ptr<SelectionCardModel>& model);
    // What the Services entry keeps: the panel goes (later, outside its own handlers) when it is
    // dropped.
    static SelectionServices::MakePanel maker();

    // Places the panel by the pointer, shows it and gives it the keyboard.
    void present();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void closeCard();
    // As high as the card at the panel's width, its top-left kept.
    void refit();

    std::weak_ptr<SelectionCardModel> model_;
    SelectionCardView* view_ = nullptr;
    const bool rounded_;
    QPoint dragOffset_;
    bool closing_ = false;
    // The drawn frames of the last sizes.
    struct Frame {
        QSize size;
        qreal ratio;
        QColor fill;
        QColor hairline;
        QPixmap pixmap;
    };
    static constexpr std::size_t kFrames = 3;
    std::vector<Frame> frames_;
};

}  // namespace dovra
