// The least a Qt tray program can be: an icon with a one-item menu. The program's start time
// and idle memory are measured against it. With --window it also shows an empty main window of
// the program's main window's least size.

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::black);
        painter.drawEllipse(8, 4, 16, 24);
    }
    QMenu menu;
    QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &application,
                     &QApplication::quit);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.setContextMenu(&menu);
    tray.show();
    QWidget window;
    if (argc > 1 && std::strcmp(argv[1], "--window") == 0) {
        window.resize(760, 520);
        window.show();
    }
    return QApplication::exec();
}
