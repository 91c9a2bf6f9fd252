#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <utility>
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
    // A target's code and its name in the picker's locale.
    using Named = std::pair<std::string, std::string>;
    static std::vector<Named> sortedNamed(const std::string& locale);
    static std::vector<const Named*> matching(const std::vector<Named>& sorted,
                                              const std::string& query, const std::string& locale);
    void fill();

    const std::string current_;
    const std::string locale_;
    const std::function<void(const std::string&)> choose_;
    const std::function<void()> cancel_;
    QLineEdit* search_ = nullptr;
    QListWidget* list_ = nullptr;
    // Named and sorted once per opening; each keystroke only filters.
    std::vector<Named> sorted_;
};

}  // namespace dovra
