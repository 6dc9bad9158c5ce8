// The baseline of the start-up benchmark: a bare Qt window with one label,
// shown and ended the way qxlogin is under QXLOGIN_EXIT_WHEN_SHOWN=1.
#include <QApplication>
#include <QLabel>
#include <QTimer>

namespace {
// Ends the program once the window has painted itself the first time.
class PaintExit : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        return false;
    }
};
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Orvalis: Login"));
    label.resize(475, 371);
    label.show();
    PaintExit exit;
    label.installEventFilter(&exit);
    return app.exec();
}
