#pragma once

#include <QWidget>

#include <memory>
#include <string>

class QComboBox;

namespace dovra {

class Clock;
class UserDefaults;

// The voice settings' row for the default target of selection translations: every supported
// target by name, starting at `current`. A choice is stored for the next card (an open card
// keeps its own); a code the cards cannot take is never stored.
class SelectionTargetRow : public QWidget {
    Q_OBJECT
public:
    // `clock` runs the info card's demonstration (the system clock when null).
    SelectionTargetRow(std::string current, std::shared_ptr<UserDefaults> defaults,
                       std::shared_ptr<const Clock> clock = nullptr, QWidget* parent = nullptr);

    std::string current() const;
    QComboBox* picker() const { return picker_; }

private:
    void choose(int index);

    const std::shared_ptr<UserDefaults> defaults_;
    QComboBox* picker_ = nullptr;
};

}  // namespace dovra
