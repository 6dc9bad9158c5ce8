// bench_responsiveness DEPLOYMENT_INI WORK_FOLDER: how long a question to the
// window waits while the program is busy. A second thread asks, one question
// at a time, what a screen reader asks (the accessible name of a label), by
// posting it to the user-interface thread, and measures how long the answer
// takes. Measured while the event loop is idle (the reference), during the
// 2-second pause after single sign-on, and during an installer run that
// downloads a file from qxdevhost, those two with the waits of this program and
// with the former waits (sleeps of up to 250 ms between event processing); and
// during a host exchange whose answer takes 2 seconds.
#include "auth/authen_info.h"
#include "common/catalogues.h"
#include "common/messages.h"
#include "common/qt/qt_user_interface.h"
#include "common/window_observer.h"
#include "dev_host.h"
#include "platform/deployment.h"
#include "protocol/http_client.h"
#include "protocol/service_credentials.h"
#include "update/soft_install.h"

#include <QAccessible>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// The user interface of the program, except that waits sleep in slices of up
// to 250 ms and handle events in between, as the program did before.
class SlicedWaitUI final : public qx::UserInterface {
public:
    SlicedWaitUI() : ui_(std::make_unique<qx::qt::QtUserInterface>()) {}
    void ShowMessageBox(qx::MessageBoxType t, const std::string& ti, const std::string& tx,
                        qx::MessageButtons b) override
    {
        ui_->ShowMessageBox(t, ti, tx, b);
    }
    qx::AbortRetryIgnore AskAbortRetryIgnore(const std::string& t, const std::string& x) override
    {
        return ui_->AskAbortRetryIgnore(t, x);
    }
    void Beep() override {}
    void ProcessEvents() override { ui_->ProcessEvents(); }
    void Wait(int ms) override { UserInterface::Wait(ms); } // the sliced sleep
    void SetBusyCursor(bool busy) override { ui_->SetBusyCursor(busy); }
    void ShowStatus(const std::string& m, bool c) override { ui_->ShowStatus(m, c); }
    void HideStatus() override { ui_->HideStatus(); }
    bool InterruptRequested() override { return ui_->InterruptRequested(); }
    void SetInterruptRequested(bool on) override { ui_->SetInterruptRequested(on); }
    void EndProgram(int code) override { std::exit(code); }

private:
    std::unique_ptr<qx::qt::QtUserInterface> ui_;
};

// Asks the label's accessible name from another thread, one question at a
// time, 10 ms after the last answer, and records how long each answer took.
class Prober {
public:
    explicit Prober(QLabel* label) : label_(label)
    {
        thread_ = std::thread([this] { Loop(); });
    }
    ~Prober()
    {
        stop_ = true;
        thread_.join();
    }
    void Reset()
    {
        std::lock_guard lock(mutex_);
        latencies_.clear();
        worstHeard_.clear();
        worstAskedAt_ = 0;
        resetAt_ = Steady::now();
    }
    std::vector<double> Latencies()
    {
        std::lock_guard lock(mutex_);
        return latencies_;
    }
    // What the label said when the slowest answer came, and when it was asked.
    std::string WorstHeard()
    {
        std::lock_guard lock(mutex_);
        return worstHeard_;
    }
    double WorstAskedAt()
    {
        std::lock_guard lock(mutex_);
        return worstAskedAt_;
    }

private:
    void Loop()
    {
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            answered_ = false;
            const auto asked = Steady::now();
            QMetaObject::invokeMethod(
                label_,
                [this, asked] {
                    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(label_);
                    const QString name = a ? a->text(QAccessible::Name) : QString();
                    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - asked).count();
                    {
                        std::lock_guard lock(mutex_);
                        if (!name.isEmpty()) {
                            if (latencies_.empty() || ms > *std::max_element(latencies_.begin(), latencies_.end())) {
                                worstHeard_ = name.toStdString();
                                worstAskedAt_ = std::chrono::duration<double>(asked - resetAt_).count();
                            }
                            latencies_.push_back(ms);
                        }
                    }
                    answered_ = true;
                },
                Qt::QueuedConnection);
            while (!answered_ && !stop_)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    QLabel* label_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, answered_{false};
    std::mutex mutex_;
    std::vector<double> latencies_;
    std::string worstHeard_;
    double worstAskedAt_ = 0;
    Steady::time_point resetAt_ = Steady::now();
};

void Report(const char* what, std::vector<double> v)
{
    if (v.empty()) {
        std::printf("%-34s no answers\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
    };
    std::printf("%-34s %5zu answers  median %7.2f ms  p95 %7.2f ms  max %7.2f ms\n", what, v.size(), at(0.5), at(0.95),
                v.back());
}

void Write(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

struct LabelView : qx::update::InstallView {
    explicit LabelView(QLabel* l) : label(l) {}
    void ShowHeader(const qx::update::InstallHeader&) override {}
    void SetStatusText(const std::string& t) override { label->setText(QString::fromStdString(t)); }
    void SetFileCountText(const std::string&) override {}
    void SetTransferText(const std::string&) override {}
    void SetProgress(int) override {}
    void CloseWindow() override {}
    QLabel* label;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: bench_responsiveness DEPLOYMENT_INI WORK_FOLDER\n", stderr);
        return 2;
    }
    QApplication app(argc, argv);
    QAccessible::setActive(true);
    qx::LoadBuiltInCatalogues();
    const std::string work = fs::absolute(argv[2]).string() + "/";
    fs::remove_all(work);
    const auto settings = qx::platform::DeploymentSettings::Load(argv[1]);

    // An update of one 64 MiB file and the version file.
    const std::string scenario = work + "scenario/";
    // The host takes 2 seconds to answer "GetAuthenInfo".
    Write(scenario + "scenario.ini", "[User demo 9900]\nPassword=demo\n[Request GetAuthenInfo]\nDelay=2\n");
    const std::string updates = scenario + "updates/5.6/2306/";
    std::string manifest;
    auto publish = [&](const std::string& name, const std::string& content) {
        Write(updates + name, content);
        manifest +=
            name + ";%DEST_ROOT%\\bin\\;1565482048;" + std::to_string(content.size()) + ";N;N;Y;N;N;Y;;;0;N\r\n";
    };
    publish("BIG.DAT", std::string(64 << 20, 'b'));
    publish("version.ini", "[tessanet]\r\nversion=5.6\r\nbuild=2306\r\n");
    Write(updates + "tnfiles.lst", manifest);
    qx::devhost::DevHost host(scenario, work + "certs", settings);
    host.Start();
    auto deployment = settings;
    deployment.Set("CABundle", host.CaFile());
    qx::platform::SetDeployment(deployment);
    qx::PrepareServiceCredentials();

    QLabel label(QStringLiteral("Token Expires On: 12/14/2026 23:59:59"));
    label.show();
    Prober prober(&label);

    // Idle: the event loop of the program with nothing to do.
    {
        prober.Reset();
        QEventLoop loop;
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        loop.exec();
        Report("idle event loop (reference)", prober.Latencies());
    }
    const auto pause = [&](const char* what) {
        prober.Reset();
        qx::WaitTicks(36); // the pause before single sign-on continues
        Report(what, prober.Latencies());
    };
    const auto install = [&](const char* what, int run) {
        LabelView view(&label);
        qx::update::InstallOptions options; // the status pauses of the real window
        options.ui = &qx::UI();             // the run keeps the window alive through it, as the program's does
        qx::update::RunInputs inputs;
        inputs.hostURL = host.BaseURL() + "/updates";
        inputs.version = "5.6";
        inputs.build = "2306";
        inputs.folders.root = work + "site" + std::to_string(run) + "/";
        inputs.folders.common = work + "COMMON/";
        qx::update::TFormSoftInstall installer(view, {}, qx::update::CompleteRunInputs(std::move(inputs)), options);
        installer.Execute();
        prober.Reset();
        const auto start = Steady::now();
        installer.Run();
        const double s = std::chrono::duration<double>(Steady::now() - start).count();
        if (installer.Error())
            std::printf("%s: the run failed: %s\n", what, installer.ErrorMessage().c_str());
        Report(what, prober.Latencies());
        std::printf("%-34s run took %.2f s; the slowest answer was asked %.2f s in, heard \"%s\"\n", "", s,
                    prober.WorstAskedAt(), prober.WorstHeard().c_str());
    };

    const auto exchange = [&](const char* what) {
        qx::THTTPClient client;
        qx::WindowTransferObserver window; // as the login window passes it
        client.SetObserver(&window);
        client.HostURL = host.BaseURL() + "/ovwebsvc/";
        qx::TAuthenInfo info;
        prober.Reset();
        try {
            qx::GetAuthenInfo(client, "demo", "9900", work + "data/", info);
        } catch (const std::exception& e) {
            std::printf("%s: %s\n", what, e.what());
        }
        Report(what, prober.Latencies());
    };

    qx::ReplaceUserInterface(std::make_unique<SlicedWaitUI>());
    pause("2 s pause, former sliced sleeps");
    install("installer run, former sliced sleeps", 1);
    qx::ReplaceUserInterface(std::make_unique<qx::qt::QtUserInterface>());
    pause("2 s pause, event loop wait");
    install("installer run, event loop wait", 2);
    exchange("host exchange, host answers after 2 s");
    return 0;
}
