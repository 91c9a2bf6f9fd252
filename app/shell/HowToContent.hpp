#pragma once

class QWidget;

namespace dovra {

// The how-to guide as the "howto" window shows it and the home screen pushes it: one maker
// for both, so the guide is the same wherever it opens. Titled "help.howto".
QWidget* makeHowToContent(QWidget* parent);

}  // namespace dovra
