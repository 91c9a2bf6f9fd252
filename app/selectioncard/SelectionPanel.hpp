#pragma once

#include "selectioncard/SelectionServices.hpp"

#include <QPoint>
#include <QWidget>

#include <memory>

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
    // dropped. The next card's window is made while nobody waits for it (after a card closes),
    // so opening a card builds only its content.
    static SelectionServices::MakePanel maker();
    class Spare;

    // Places the panel by the pointer, shows it and gives it the keyboard.
    void present();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    // A window without a card yet: made, and marked as a floating panel, ahead of time.
    SelectionPanel();
    // Builds the card of `model` in the window.
    void attach(const std::shared_ptr<SelectionCardModel>& model);
    void closeCard();
    // As high as the card at the panel's width, its top-left kept.
    void refit();

    std::weak_ptr<SelectionCardModel> model_;
    SelectionCardView* view_ = nullptr;
    const bool rounded_;
    QPoint dragOffset_;
    bool closing_ = false;
    // Never shown yet (marked as a floating panel when made).
    bool fresh_ = true;
};

}  // namespace dovra
