#pragma once

#include "foundation/Text.hpp"

#include <QDialog>

#include <cstddef>

#include <functional>
#include <string>
#include <vector>

class QLineEdit;
class QListWidget;
class QListWidgetItem;

namespace dovra {

// The searchable list of reading targets that the selection card opens from its chip: a
// window-modal dialog over the card. It neither closes nor saves anything itself: `choose` and
// `cancel` end it.
class SelectionTargetPicker : public QDialog {
    Q_OBJECT
public:
    SelectionTargetPicker(std::string current, std::string locale,
                          std::function<void(const std::string&)> choose,
                          std::function<void()> cancel, QWidget* parent);

    // Every supported target ordered by its name in `locale` (numbers by value, case ignored);
    // codes whose names compare equal keep their supported order. A code without a name is
    // sorted by the code itself.
    static std::vector<std::string> sorted(const std::string& locale);
    // The sorted targets whose name or code contains the trimmed `query` ignoring case; all of
    // them for a blank query.
    static std::vector<std::string> choices(const std::string& query, const std::string& locale);

protected:
    void reject() override;

private:
    // A target's code and its name in the picker's locale, both folded for searching.
    struct Target {
        std::string code;
        std::string name;
        CaselessText foldedCode;
        CaselessText foldedName;
    };
    static std::vector<Target> sortedTargets(const std::string& locale);
    // The indices of the targets kept by `query`, in order.
    static std::vector<std::size_t> matching(const std::vector<Target>& sorted,
                                             const std::string& query, const std::string& locale);
    QListWidgetItem* makeRow(const Target& target) const;
    void filter();

    const std::string current_;
    const std::string locale_;
    const std::function<void(const std::string&)> choose_;
    const std::function<void()> cancel_;
    QLineEdit* search_ = nullptr;
    QListWidget* list_ = nullptr;
    // Named, folded and sorted once per opening; each keystroke only filters.
    std::vector<Target> sorted_;
    // The indices in `sorted_` of the rows shown, in order.
    std::vector<std::size_t> shown_;
};

}  // namespace dovra
