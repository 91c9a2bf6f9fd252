#pragma once

#include "foundation/Subscription.hpp"
#include "selectioncard/SelectionCardModel.hpp"

#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace dovra {

class SelectionTargetPicker;

// The filled primary button of the card: the accent colour on a capsule, lighter while pressed.
class SelectionPrimaryButtonStyle : public QPushButton {
    Q_OBJECT
public:
    explicit SelectionPrimaryButtonStyle(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The height a scrolled content takes at a given width.
struct SelectionContentHeight {
    static int measure(const QWidget& content, int width);
};

// A scroll area exactly as tall as its content up to `maxHeight`, with bars only beyond it.
class SelectionBoundedScroll : public QScrollArea {
    Q_OBJECT
public:
    SelectionBoundedScroll(QWidget* content, int maxHeight, QWidget* parent = nullptr);
    // Measures the content again at the current width.
    void refit();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    const int maxHeight_;
    int height_ = 1;
};

// One selection card over its model. The view holds the model weakly: the Services entry owns
// it, and a handler keeps it alive only for the length of its call.
class SelectionCardView : public QWidget {
    Q_OBJECT
public:
    // `chrome`: draw the card's own background and border (off when a window frames it).
    SelectionCardView(const std::shared_ptr<SelectionCardModel>& model, bool chrome,
                      QWidget* parent = nullptr);
    ~SelectionCardView() override;

    // The locale the card names languages in: the language of the program's texts.
    static std::string namingLocale();

Q_SIGNALS:
    // The content changed its height.
    void contentChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    void showPicker(bool open);
    // Runs `action` with a strong reference held for the whole call.
    template <typename Action>
    void withModel(Action action);
    void copyResult();

    std::weak_ptr<SelectionCardModel> model_;
    const bool chrome_;
    QVBoxLayout* column_ = nullptr;
    QWidget* content_ = nullptr;
    SelectionTargetPicker* picker_ = nullptr;
    std::vector<Subscription> subscriptions_;
    bool subscribed_ = false;
    // The target of the working card on screen; none when another phase is shown.
    std::optional<std::string> builtWorkingFor_;
};

}  // namespace dovra
