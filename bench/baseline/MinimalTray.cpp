// The least a Qt tray program can be: an icon with a one-item menu. The program's start time
// and idle memory are measured against it. With --window it also shows an empty main window of
// the program's main window's least size; with --popup as well, a second later it shows for three
// seconds what any dictation program shows during a take (a small frameless panel on top, fading
// in, with a line of text and a level meter drawn thirty times a second), then hides it: what
// drawing that once leaves behind in a bare program.

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <cstring>

namespace {

class Panel : public QWidget {
public:
    Panel() : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
        resize(320, 56);
        QObject::connect(&frames_, &QTimer::timeout, this, [this] { update(); });
    }

    void showFor(int milliseconds) {
        clock_.start();
        frames_.start(33);
        setWindowOpacity(0);
        show();
        auto* fade = new QPropertyAnimation(this, "windowOpacity", this);
        fade->setDuration(150);
        fade->setEndValue(1.0);
        fade->start(QAbstractAnimation::DeleteWhenStopped);
        QTimer::singleShot(milliseconds, this, [this] {
            frames_.stop();
            hide();
        });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(rect().adjusted(1, 1, -1, -1), 14, 14);
        painter.fillPath(shape, QColor(28, 28, 30, 235));
        const qint64 elapsed = clock_.elapsed();
        painter.setPen(Qt::white);
        painter.drawText(
            QRect(16, 0, 160, height()), Qt::AlignVCenter,
            QStringLiteral("Listening\u2026 0:%1").arg(elapsed / 1000, 2, 10, QLatin1Char('0')));
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(120, 200, 255));
        for (int bar = 0; bar < 20; ++bar) {
            const double level = 0.5 + 0.5 * std::sin(elapsed / 90.0 + bar * 0.7);
            const double tall = 6 + level * 28;
            painter.drawRoundedRect(QRectF(184 + bar * 6, (height() - tall) / 2, 3, tall), 1.5,
                                    1.5);
        }
    }

private:
    QTimer frames_;
    QElapsedTimer clock_;
};

}  // namespace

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
    Panel panel;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--window") == 0) {
            window.resize(760, 520);
            window.show();
        } else if (std::strcmp(argv[i], "--popup") == 0) {
            QTimer::singleShot(1000, &panel, [&panel] { panel.showFor(3000); });
        }
    }
    return QApplication::exec();
}
