// qxlogin: the sign-in program. One instance per program file and user; a
// second start raises the first window and ends with exit code 0.
#include "common/catalogues.h"
#include "common/fileops.h"
#include "common/messages.h"
#include "common/program_options.h"
#include "common/qt/qt_user_interface.h"
#include "common/system.h"
#include "common/translation.h"
#include "common/ui.h"
#include "login/app/close_on_signal.h"
#include "login/app/instance_channel.h"
#include "login/qt/installer_launch.h"
#include "login/qt/login_window.h"
#include "login/settings.h"
#include "login/site_folders.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "protocol/service_credentials.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

class ExitAfterFirstPaint : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        return false;
    }
};

qx::ProgramSyntax Syntax()
{
    qx::ProgramSyntax syntax;
    syntax.name = "qxlogin";
    syntax.usage = "usage: qxlogin [/Lang=de]\n"
                   "       qxlogin --help | --version\n";
    syntax.description = "The sign-in program of the Orvalis platform: pick a host, sign in, and the site's\n"
                         "installation is brought up to date before the workstation client starts.\n"
                         "It runs from a folder named COMMON below the installation root (the package's\n"
                         "/usr/bin/qxlogin leads to /opt/orvalis/COMMON/qxlogin).\n"
                         "\n"
                         "  /Lang=de   the window's language (otherwise the user's locale)\n"
                         "\n"
                         "Qt's own options (-platform, -style, ...) are accepted as well.\n";
    return syntax;
}

// --help, --version, and options this program does not know (single-dash
// options belong to Qt; "/" options to the program).
std::optional<int> CheckCommandLine(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const qx::ProgramSyntax syntax = Syntax();
    if (auto answered = qx::AnswerHelpOrVersion(args, syntax))
        return answered;
    for (const std::string& arg : args)
        if (arg.size() > 2 && arg.rfind("--", 0) == 0)
            return qx::UsageError(syntax, "unknown option " + arg);
    return std::nullopt;
}

int Run(int argc, char** argv)
{
    using namespace qx;
    LimitUmaskForSites();
    SetCommandLineArgs(argc, argv);
    LoadBuiltInCatalogues();
    std::string lang;
    GetCmdLineOption("/Lang=", lang);
    SetLanguage(lang); // empty: the user's locale

    const std::string programFile = platform::ProgramFile();
    std::optional<platform::SingleInstanceLock> lock;
    std::string socketPath;
    bool locked = true;
    try {
        const std::string folder = GetTempFolder();
        socketPath = InstanceSocketPath(programFile, folder);
        lock = platform::SingleInstanceLock::Acquire(programFile, folder);
        locked = lock.has_value();
    } catch (const Error&) {
        // No private folder for the lock: run unguarded; the window reports
        // the folder when a step needs it.
    }
    if (!locked) {
        RaiseRunningInstance(socketPath);
        return 0;
    }

    // A user who started the program from a terminal reads why it ends there
    // too, not only in the box.
    if (!FindRootFolder(platform::ProgramFolder()))
        std::fprintf(stderr, "qxlogin: %s\n", TFormQXLogin::OutsideCommonText(platform::ProgramFolder()).c_str());
    // A misspelled setting would otherwise only show as the setting's absence, later.
    for (const auto& warning : platform::Deployment().Warnings())
        std::fprintf(stderr, "qxlogin: warning: %s\n", warning.c_str());

    SetRuntimeFolderWhenUnset();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("qxlogin"));
    // No display name: X11 window titles would carry it after every caption
    // ("Hosts List — Orvalis: Login"); each window sets its own exact caption.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.orvalis.qxlogin"));
    qt::InstallQtUserInterface();
    try {
        PrepareServiceCredentials();
    } catch (const Error& e) {
        ShowMsg(e.what(), kMsgError);
        return 1;
    }

    LoginServices services;
    services.runInstaller = RunInstallerWindow;
    LoginWindow window(std::move(services));
    LoginStartOptions options;
    options.programFolder = platform::ProgramFolder();
    if (!window.Start(options))
        return 1; // not below a COMMON folder: shown, nothing saved
    std::unique_ptr<InstanceListener> listener;
    if (!socketPath.empty())
        listener = std::make_unique<InstanceListener>(socketPath, [&window] {
            window.showNormal();
            window.raise();
            window.activateWindow();
        });
    CloseOnSignal closeOnSignal([&window] { window.close(); });
    window.show();
    // For the start-up benchmark: end once the window has painted itself.
    ExitAfterFirstPaint exitAfterPaint;
    if (const char* bench = std::getenv("QXLOGIN_EXIT_WHEN_SHOWN"); bench && *bench == '1')
        window.installEventFilter(&exitAfterPaint);
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    if (const auto code = CheckCommandLine(argc, argv))
        return *code;
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        qx::ShowException(e.what());
        return 1;
    }
}
