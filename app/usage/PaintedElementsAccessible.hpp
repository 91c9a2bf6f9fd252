#pragma once

#include <QAccessible>
#include <QAccessibleWidget>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace dovra {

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
