#pragma once

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace dovra {

// One thing a `Widget` paints, to accessibility: no object and no children of its own, in its
// widget's window, valid while the widget lives. A subclass gives its text, place, role and state.
template <typename Widget>
class PaintedElement : public QAccessibleInterface {
public:
    explicit PaintedElement(Widget* widget) : widget_(widget) {}

    bool isValid() const override { return !widget_.isNull(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override {
        return widget_ ? widget_->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface* parent() const override {
        return widget_ ? QAccessible::queryAccessibleInterface(widget_.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    void setText(QAccessible::Text, const QString&) override {}

protected:
    QPointer<Widget> widget_;
};

// A painted widget's accessible side whose children are the things it paints (bars, lines):
// each an interface registered with Qt, made on demand and again when their count changes,
// and ended with the widget's own interface.
class PaintedElementsAccessible : public QAccessibleWidget {
public:
    using QAccessibleWidget::QAccessibleWidget;
    ~PaintedElementsAccessible() override { clear(); }

    int childCount() const override { return static_cast<int>(elements().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto& list = elements();
        return index >= 0 && index < static_cast<int>(list.size()) ? list[index] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto& list = elements();
        const auto it = std::find(list.begin(), list.end(), child);
        return it == list.end() ? -1 : static_cast<int>(it - list.begin());
    }

protected:
    // How many elements the widget paints now, and the interface of the one at `index`.
    virtual std::size_t elementCount() const = 0;
    virtual QAccessibleInterface* makeElement(int index) const = 0;

    const std::vector<QAccessibleInterface*>& elements() const {
        const std::size_t n = elementCount();
        if (elements_.size() != n) {
            clear();
            for (std::size_t i = 0; i < n; ++i) {
                QAccessibleInterface* element = makeElement(static_cast<int>(i));
                QAccessible::registerAccessibleInterface(element);
                elements_.push_back(element);
            }
        }
        return elements_;
    }

private:
    void clear() const {
        for (QAccessibleInterface* element : elements_) {
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(element));
        }
        elements_.clear();
    }

    mutable std::vector<QAccessibleInterface*> elements_;
};

}  // namespace dovra
