// The demo path timed: from Next on the password page to the workstation
// client started, through a real installer run against the test host on
// loopback. The installer's deliberate pauses (the one-second start, the pause
// after each status, the two seconds after "Software installation complete")
// are reported apart from the time spent working.
//   bench_demo_path DEPLOYMENT_INI WORK_FOLDER
#include "common/catalogues.h"
#include "common/qt/qt_user_interface.h"
#include "dev_host.h"
#include "login/qt/installer_launch.h"
#include "login/qt/login_window.h"
#include "platform/clock.h"
#include "platform/deployment.h"
#include "protocol/service_credentials.h"
#include "update/qt/soft_install_window.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// The system clock, with the time spent in deliberate waits summed up.
class PauseCountingClock : public qx::platform::ClockService {
public:
    explicit PauseCountingClock(std::unique_ptr<qx::platform::ClockService> real) : real_(std::move(real)) {}
    std::chrono::system_clock::time_point Now() override { return real_->Now(); }
    std::uint32_t TickCountMs() override { return real_->TickCountMs(); }
    // Adds the time that really passed, not the requested ms, so a sleep that overruns is still
    // counted wholly as pause and not as work.
    void SleepMs(int ms) override
    {
        const auto start = Steady::now();
        real_->SleepMs(ms);
        slept += Steady::now() - start;
    }
    // Refuses to set the time, so a benchmark run cannot move the machine's clock through this
    // service.
    bool SetSystemClockUtc(const qx::platform::UtcTime&) override { return false; }
    bool SystemClockSynchronised() override { return true; }
    // Grows with each SleepMs until main sets it back to zero just before the timed part.
    Steady::duration slept{};

private:
    std::unique_ptr<qx::platform::ClockService> real_;
};

// Creates the missing parent folders first; binary mode keeps the \r\n line ends and the byte
// counts exactly as given.
void Write(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Tests the condition before the deadline, so false means it was still unmet after timeoutMs.
// Events are processed between tests, because the windows and timers waited for run on this same
// thread and would otherwise stand still.
bool WaitFor(const std::function<bool()>& ready, int timeoutMs)
{
    const auto end = Steady::now() + std::chrono::milliseconds(timeoutMs);
    while (!ready()) {
        if (Steady::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: bench_demo_path DEPLOYMENT_INI WORK_FOLDER\n", stderr);
        return 2;
    }
    QApplication app(argc, argv);
    qx::LoadBuiltInCatalogues();
    qx::qt::InstallQtUserInterface();
    const std::string work = fs::absolute(argv[2]).string() + "/";
    // Deletes everything in the work folder, so it must be a disposable one and must not hold the
    // deployment file read next. Starting empty also leaves no installed files from an earlier
    // run.
    fs::remove_all(work);
    const auto settings = qx::platform::DeploymentSettings::Load(argv[1]);

    // The demo host's update: a client of 2 MiB, 40 forms files, the version.
    const std::string scenario = work + "scenario/";
    Write(scenario + "scenario.ini", "[User demo 9900]\nPassword=demo\nSerialNo=9900\n"
                                     "[Request GetMtsoBranding]\nFiles=branding.txt\n");
    Write(scenario + "files/branding.txt", "logo");
    const std::string updates = scenario + "updates/5.6/2306/";
    std::string manifest;
    // Takes the size in the manifest line from the content itself, so the two always agree:
    // FORM0.DAT is listed with 16384. Each call appends one line, so the manifest can be written
    // only after the last call.
    auto publish = [&](const std::string& name, const std::string& content) {
        Write(updates + name, content);
        manifest +=
            name + ";%DEST_ROOT%\\bin\\;1565482048;" + std::to_string(content.size()) + ";N;N;Y;N;N;Y;;;0;N\r\n";
    };
    // A shell script of 10 + 2097152 bytes; all after the first line is one long comment, so it
    // ends at once when run.
    publish("QXCLIENT._EXE", "#!/bin/sh\n" + std::string(2 << 20, '#'));
    for (int i = 0; i < 40; ++i)
        publish("FORM" + std::to_string(i) + ".DAT", std::string(16384, 'f'));
    publish("version.ini", "[tessanet]\r\nversion=5.6\r\nbuild=2306\r\n");
    Write(updates + "tnfiles.lst", manifest);

    qx::devhost::DevHost host(scenario, work + "certs", settings);
    host.Start();
    // A copy, so that the host keeps the settings it was built with while the program side gets
    // the host's CA file as its CABundle.
    auto deployment = settings;
    deployment.Set("CABundle", host.CaFile());
    qx::platform::SetDeployment(deployment);
    qx::PrepareServiceCredentials();
    ::setenv("XDG_RUNTIME_DIR", (work + "runtime").c_str(), 1);
    fs::create_directories(work + "runtime");
    // A runtime folder under XDG_RUNTIME_DIR must be accessible to its owner alone, whatever the
    // umask gave it.
    fs::permissions(work + "runtime", fs::perms::owner_all);

    const std::string common = work + "root/COMMON/";
    Write(common + "qxlogin.ini", "[Main]\r\nRememberMe=1\r\nUser=demo\r\nSiteCode=9900\r\nNumItems=1\r\nSelection=" +
                                      host.BaseURL() + "\r\n[Items]\r\n1=" + host.BaseURL() + "\r\n");
    auto counting = std::make_unique<PauseCountingClock>(qx::platform::MakeSystemClock());
    // Taken before the move below, which leaves counting empty; it stays usable only while this
    // clock remains installed.
    PauseCountingClock* clock = counting.get(); // owned by the platform from here on
    qx::platform::ReplaceClock(std::move(counting));

    qx::LoginServices services;
    services.runInstaller = qx::RunInstallerWindow;
    qx::LoginWindow window(std::move(services));
    qx::LoginStartOptions options;
    options.programFolder = common;
    options.isAdmin = false;
    if (!window.Start(options))
        return 1;
    window.show();
    // Keys are sent only once the window is on screen.
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    auto* site = window.findChild<QLineEdit*>("EditSiteCode");
    site->setFocus();
    QTest::keyClick(site, Qt::Key_Return);
    auto* heading = window.findChild<QLabel*>("LabelAuthenType");
    // The changed heading shows that the password page has been reached; this step lies before the
    // timed part.
    if (!WaitFor([&] { return heading->text() == "Orvalis - Basic Login"; }, 20000))
        return 1;
    auto* password = window.findChild<QLineEdit*>("EditPassword");
    QTest::keyClicks(password, "demo");

    // The default value stands for "not seen yet", so each moment is recorded once.
    Steady::time_point installerShown{}, firstStatus{};
    QTimer watch;
    // The installer window is created during the run, so it is looked for among the top-level
    // widgets at each tick. Both moments are therefore late by at least part of a timer interval.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* installer = qobject_cast<qx::update::SoftInstallWindow*>(w);
            if (!installer || !installer->isVisible())
                continue;
            if (installerShown == Steady::time_point{})
                installerShown = Steady::now();
            // The text "..." counts as no status yet; the first other text ends the start delay.
            if (firstStatus == Steady::time_point{} && installer->findChild<QLabel*>("LabelStatus")->text() != "...")
                firstStatus = Steady::now();
        }
    });
    watch.start(1);
    // Drops the sleeps made on the way to the password page, which are not part of the measured
    // time.
    clock->slept = {};
    const auto start = Steady::now();
    QTest::keyClick(password, Qt::Key_Return); // Next
    // The login window becoming hidden is taken as the sign that the client was started.
    if (!WaitFor([&] { return !window.isVisible(); }, 120000)) {
        std::fputs("bench_demo_path: the client was not started\n", stderr);
        return 1;
    }
    const auto total = Steady::now() - start;
    const auto startDelay = firstStatus - installerShown; // the one-shot start, about a second
    // With 1.0 s of start delay and 2.5 s slept, the pauses are 3.5 s, and a total of 5.0 s leaves
    // 1.5 s of work. This holds as long as no clock sleep falls inside the start delay, which
    // would count twice.
    const auto pauses = clock->slept + startDelay;
    std::printf("Next to client started  %7.3f s\n", Seconds(total));
    std::printf("  deliberate pauses     %7.3f s  (start %.3f s, status and final pauses %.3f s)\n", Seconds(pauses),
                Seconds(startDelay), Seconds(clock->slept));
    // The 42 is written by hand: the client, 40 forms files and version.ini. It must follow any
    // change to the publish calls.
    std::printf(
        "  working               %7.3f s  (sign-in, branding, manifest, %zu files downloaded and applied, launch)\n",
        Seconds(total - pauses), std::size_t{42});
    host.Stop();
    return 0;
}
