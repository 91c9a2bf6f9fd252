#pragma once

#include <QComboBox>
#include <QString>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dovra {

// A picker over a fixed list of named choices that many boxes show alike (every language by
// its name in the program's language). The list is made once per `list` name into one model
// that every box of that name shares, and its width is measured once per font and style, so a
// new box costs neither the names nor measuring them. Each item's data is its code. Main
// thread only.
class NamedChoiceBox final : public QComboBox {
public:
    // A choice's code and label, in the order shown.
    using Choices = std::vector<std::pair<std::string, QString>>;

    // `make` is called only for a `list` no box has used yet; the list never changes after.
    NamedChoiceBox(const std::string& list, const std::function<Choices()>& make,
                   QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    QSize measured(bool minimum) const;
};

}  // namespace dovra
