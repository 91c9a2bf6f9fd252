// The least a Qt tray program does: the application, an icon in the tray with a one-item menu,
// the event loop. The start benchmark's baseline for start time and idle memory.

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkGray);
    QMenu menu;
    menu.addAction(QStringLiteral("Quit"), &app, &QApplication::quit);
    const QIcon image(pixmap);
    QSystemTrayIcon icon(image);
    icon.setContextMenu(&menu);
    icon.show();
    return QApplication::exec();
}
