#pragma once

#include <QAbstractButton>

#include <string_view>

class QLabel;

namespace dovra {

// A settings row that leads somewhere: its content (normally a symbol and a title, in
// SettingsRowLabelStyle), at least 8 of space, then a small chevron ("chevron.right") or, for
// a row that leaves the program (a web page, a mail address), an outward arrow
// ("arrow.up.right"), drawn in a quiet colour and not part of the accessible tree. The whole
// row is the button. Main thread only.
class SettingsDrillRow final : public QAbstractButton {
public:
    static constexpr int kMinSpacing = 8;
    static constexpr int kInset = 10;

    SettingsDrillRow(bool external, QWidget* content, QWidget* parent = nullptr);

    bool isExternal() const { return external_; }
    QWidget* content() const { return content_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // A row label in SettingsRowLabelStyle: the symbol in the highlight colour, then the title
    // in the primary text colour; an optional value in the secondary colour after the title.
    // The row's object name is the key, its accessible name the title.
    static QWidget* rowLabel(std::string_view symbol, const QString& title, QWidget* parent,
                             QLabel** value = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int chevronSize() const;

    bool external_;
    QWidget* content_;
};

}  // namespace dovra
