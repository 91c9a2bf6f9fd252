/*
 * Backs the combo boxes with two caches that last as long as the process: item models by list
 * name, and size hints by model, font, style and sizing settings. The constructor finds or builds
 * the model, and both size queries go through measured, which asks QComboBox only when the key is
 * new.
 */
#include "ui/NamedChoiceBox.hpp"

#include <QStandardItemModel>
#include <QStyle>

#include <map>
#include <tuple>

namespace dovra {
namespace {

// Never destroyed: shared models must not outlive the application's end at exit.
std::map<std::string, QStandardItemModel*>& models() {
    static auto* made = new std::map<std::string, QStandardItemModel*>;
    return *made;
}

QStandardItemModel* sharedModel(const std::string& list,
                                const std::function<NamedChoiceBox::Choices()>& make) {
    auto found = models().find(list);
    if (found != models().end()) return found->second;
    auto* model = new QStandardItemModel;
    // Without a make function the model is empty, and it is kept under the name like any other.
    const NamedChoiceBox::Choices choices = make ? make() : NamedChoiceBox::Choices{};
    model->setRowCount(static_cast<int>(choices.size()));
    int row = 0;
    for (const auto& [code, label] : choices) {
        auto* item = new QStandardItem(label);
        item->setData(QString::fromStdString(code), Qt::UserRole);
        // Leaving out the editable flag keeps a view from changing labels that other boxes share.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        model->setItem(row++, item);
    }
    return models().emplace(list, model).first->second;
}

}  // namespace

NamedChoiceBox::NamedChoiceBox(const std::string& list, const std::function<Choices()>& make,
                               QWidget* parent)
    : QComboBox(parent) {
    // The model has no parent, so a box that is destroyed does not take it away from the others.
    setModel(sharedModel(list, make));
}

QSize NamedChoiceBox::sizeHint() const { return measured(false); }

QSize NamedChoiceBox::minimumSizeHint() const { return measured(true); }

QSize NamedChoiceBox::measured(bool minimum) const {
    // The same names in the same font and style are as wide in every box.
    using Key = std::tuple<const QAbstractItemModel*, QString, QString, int, int, bool>;
    static auto* kept = new std::map<Key, QSize>;
    // The model's address can be part of the key because shared models are never freed. The policy
    // and the minimum length share one number: policy 1 with length 12 gives 1012, and the two
    // stay distinct while the length is below 1000.
    const Key key{model(),
                  font().key(),
                  style()->name(),
                  iconSize().width(),
                  static_cast<int>(sizeAdjustPolicy()) * 1000 + minimumContentsLength(),
                  minimum};
    auto found = kept->find(key);
    if (found != kept->end()) return found->second;
    const QSize size = minimum ? QComboBox::minimumSizeHint() : QComboBox::sizeHint();
    // At 64 entries the whole cache is emptied, so changes of font or style cannot grow it without
    // end; sizes still needed are measured again.
    if (kept->size() >= 64) kept->clear();
    kept->emplace(key, size);
    return size;
}

}  // namespace dovra
