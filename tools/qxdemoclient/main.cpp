// qxdemoclient: stands in for the workstation client in the demo. It shows the
// values qxlogin handed over (the encoded password only as its length).
#include "common/program_options.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <string>
#include <vector>

// Options are answered or refused before a window exists, so --help and --version need no display.
// What remains is listed in the window, one argument per line.
int main(int argc, char** argv)
{
    qx::ProgramSyntax syntax;
    syntax.name = "qxdemoclient";
    syntax.usage = "usage: qxdemoclient [/Key=Value ...]\n"
                   "       qxdemoclient --help | --version\n";
    syntax.description = "The demo stand-in for the workstation client: it shows the values the sign-in\n"
                         "program handed over (the encoded password only as its length).\n";
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const auto answered = qx::AnswerHelpOrVersion(args, syntax))
        return *answered;
    // "--foo" is refused, while a bare "--" and arguments such as "/Key=Value" pass on to the
    // list.
    for (const std::string& arg : args)
        if (arg.size() > 2 && arg.rfind("--", 0) == 0)
            return qx::UsageError(syntax, "unknown option " + arg);
    // Comes before the QApplication constructor so that whatever it sets is in place when Qt
    // starts.
    qx::SetRuntimeFolderWhenUnset();
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Orvalis Workstation Client (demo)"));
    // The layout and the widgets below have the window as parent, which deletes them, so no delete
    // is needed here.
    auto* layout = new QVBoxLayout(&window);
    auto* heading = new QLabel(QStringLiteral("Signed in. The demo client received these values:"), &window);
    auto* values = new QPlainTextEdit(&window);
    values->setObjectName(QStringLiteral("Values"));
    values->setReadOnly(true);
    values->setAccessibleName(QStringLiteral("Received values"));
    heading->setBuddy(values);
    QStringList lines;
    // Reads argc and argv again instead of args: QApplication has removed the options it handles
    // itself from them.
    for (int i = 1; i < argc; ++i) {
        QString arg = QString::fromLocal8Bit(argv[i]);
        // The prefix has 10 characters, so "/passwenc=AB12" is shown as 14 - 10 = 4 characters,
        // whatever the case of the key.
        if (arg.startsWith(QStringLiteral("/PasswEnc="), Qt::CaseInsensitive))
            arg = QStringLiteral("/PasswEnc=(%1 characters, not shown)").arg(arg.size() - 10);
        lines << arg;
    }
    values->setPlainText(lines.join(QLatin1Char('\n')));
    auto* close = new QPushButton(QStringLiteral("&Close"), &window);
    QObject::connect(close, &QPushButton::clicked, &window, &QWidget::close);
    layout->addWidget(heading);
    layout->addWidget(values);
    layout->addWidget(close);
    window.resize(560, 320);
    window.show();
    return app.exec();
}
