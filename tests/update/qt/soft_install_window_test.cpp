/*
 * Runs the real installer window from start to close and checks what the user sees and what ends
 * up on disk. Serve puts files and a matching manifest on the test host, then Run builds the
 * window and blocks in Execute until it closes. While the window waits, the fake user interface
 * handles Qt events, records the status label and calls the test's onEvents hook, which is where
 * tests click, close or inspect. Serve must come before Run, and so must setting onEvents or
 * onCreated. The outcome is read afterwards from Run's result, the message boxes, the count of
 * apply steps and the site folder.
 */
#include "update/qt/soft_install_window.h"

#include "common/catalogues.h"
#include "common/fileops.h"
#include "common/translation.h"
#include "support/host_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <set>

namespace qx::update {
namespace {

using test::ReadFile;
using test::WriteFile;

// The real installer window on the offscreen platform, against the test host.
class SoftInstallWindowTest : public test::HostTest {
protected:
    SoftInstallWindowTest()
    {
        // The folders end in a slash because further paths are made by plain joining, as in site +
        // "bin/".
        site = dir / "Serialno_1234/";
        common = dir / "COMMON/";
        MakeFolder(site + "bin/");
        MakeFolder(common);
        // Waits keep the real window alive, as the program's user interface does.
        ui->onProcessEvents = [this] {
            // Handles pending clicks, timers and repaints for at most 20 ms, then returns so that
            // the run can go on.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // Recorded before the test's hook acts, so a status that the hook's own click or close
            // brings about does not hide the one before it.
            RecordStatus();
            if (onEvents)
                onEvents();
        };
    }
    void Serve(const std::map<std::string, std::string>& files, const std::string& scenario = "")
    {
        StartHost(scenario);
        // The folder repeats the version 5.60 and build 100 that Run puts into its inputs. They
        // have to be changed together.
        const std::string folder = dir / "scenario/updates/5.60/100/";
        MakeFolder(folder);
        std::string manifest;
        // A std::map is walked in the order of its names, so the manifest lists forms.dat before
        // help.txt however the test wrote them. FullRunShowsEachStepAndCloses relies on this
        // order.
        for (const auto& [name, content] : files) {
            WriteFile(folder + name, content);
            // The size in the line is taken from the content itself, so a test can serve any text
            // without keeping a number in step.
            manifest +=
                name + ";%DEST_ROOT%\\bin\\;1215483269;" + std::to_string(content.size()) + ";N;N;Y;N;N;Y;;;0;N\r\n";
        }
        WriteFile(folder + "tnfiles.lst", manifest);
    }
    // Runs the window as the login does; true when it reported a failure.
    bool Run(int startDelayMs = 10)
    {
        // Both steps after the download are replaced. Applying merely counts its calls, so the
        // fetched files are still in bin/updates when the tests look for them.
        InstallSteps steps;
        steps.applyUpdates = [this](RunContext&) { ++applied; };
        steps.purgeBackups = [](RunContext&) {};
        InstallOptions options;
        options.ui = &UI();
        options.statusPauseTicks = 1; // short, but still processing events
        options.completePauseTicks = 1;
        RunInputs inputs;
        inputs.hostURL = host->BaseURL() + "/updates";
        inputs.version = "5.60";
        inputs.build = "100";
        inputs.folders.root = site;
        inputs.folders.common = common;
        inputs.dataFolder = dir.Path();
        // The window is kept in the fixture and not in a local, so its labels can still be read
        // after Execute has returned.
        window =
            std::make_unique<SoftInstallWindow>(steps, CompleteRunInputs(std::move(inputs)), options, startDelayMs);
        // The hook runs when the window exists but has not started, the place to set timers that
        // are to fire during the run.
        if (onCreated)
            onCreated();
        return window->Execute();
    }
    QLabel* Label(const char* name) const { return window->findChild<QLabel*>(name); }
    QPushButton* Cancel() const { return window->findChild<QPushButton*>("ButtonCancel"); }
    void RecordStatus()
    {
        // The pointer is still null while the window is being built, so events handled during that
        // time have no label to read.
        if (!window)
            return;
        const std::string text = Label("LabelStatus")->text().toStdString();
        // The same text is seen in many rounds of events. Dropping repeats in a row turns the list
        // into a list of changes.
        if (statuses.empty() || statuses.back() != text)
            statuses.push_back(text);
    }

    test::ScopedUI ui;
    test::ScopedClock clock;
    std::string site, common;
    // Declared after ui, and so destroyed before it: the window was given a pointer to that user
    // interface in its options.
    std::unique_ptr<SoftInstallWindow> window;
    std::vector<std::string> statuses;
    std::function<void()> onEvents, onCreated;
    int applied = 0;
};

TEST_F(SoftInstallWindowTest, FullRunShowsEachStepAndCloses)
{
    Serve({{"forms.dat", "form data"}, {"help.txt", "help"}});
    EXPECT_FALSE(Run());
    EXPECT_EQ(ReadFile(site + "bin/updates/forms.dat"), "form data");
    EXPECT_EQ(applied, 1);
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_FALSE(window->isVisible());
    const std::vector<std::string> expected = {"Downloading files list from " + host->BaseURL() + "/updates/5.60/100/",
                                               "Comparing files",
                                               "Downloading 2 file(s)",
                                               "Downloading forms.dat",
                                               "Downloading help.txt",
                                               "Software installation complete"};
    std::vector<std::string> seen;
    // Other texts may appear in between and are passed over. The expected ones must still come in
    // this order and without repeats, since a second showing would lengthen the list.
    for (const auto& s : statuses)
        if (std::find(expected.begin(), expected.end(), s) != expected.end())
            seen.push_back(s);
    EXPECT_EQ(seen, expected);
    // The header as the user saw it.
    EXPECT_EQ(window->windowTitle().toStdString(), "Installer");
    EXPECT_EQ(Label("LabelInstallType")->text().toStdString(), "Install Type: Workstation Client");
    EXPECT_EQ(Label("LabelBuild")->text().toStdString(), "Build: 5.60 100");
    EXPECT_EQ(Label("LabelURL")->text().toStdString(), host->BaseURL() + "/updates/5.60/100/");
}

TEST_F(SoftInstallWindowTest, CancelDuringATransferAbortsTheRun)
{
    // 8 MiB, large enough for the transfer to last over several rounds of events and give the hook
    // a chance to click.
    Serve({{"big.bin", std::string(8 << 20, 'x')}});
    bool clicked = false;
    onEvents = [&] {
        // The flag limits the test to one click, although the hook runs again in later rounds.
        if (!clicked && window->Logic().TransferRunning()) {
            clicked = true;
            EXPECT_TRUE(Cancel()->isEnabled());
            QTest::mouseClick(Cancel(), Qt::LeftButton);
        }
    };
    EXPECT_TRUE(Run());
    EXPECT_TRUE(clicked);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "Operation aborted");
    EXPECT_EQ(applied, 0);
    EXPECT_FALSE(test::Exists(site + "bin/updates/big.bin")); // nothing torn under the real name
}

// A silent host can be cancelled at once: the button is live while the
// download step connects and waits for the first byte.
TEST_F(SoftInstallWindowTest, CancelIsLiveBeforeTheFirstByteOfASilentHost)
{
    Serve({{"slow.bin", "slow content"}}, "[Update 5.60/100/slow.bin]\nDelay=30\n");
    bool clicked = false;
    int checkedEarly = 0;
    onEvents = [&] {
        const std::string status = Label("LabelStatus")->text().toStdString();
        if (status == "Comparing files") {
            EXPECT_FALSE(Cancel()->isEnabled()) << status;
        }
        if (clicked || status != "Downloading slow.bin")
            return;
        // Still at 0 %: nothing of the file has arrived.
        EXPECT_EQ(window->findChild<QProgressBar*>("ProgressBar1")->value(), 0);
        // The count goes up only while the button is enabled, and the click comes at the third
        // such round. A button that is live for just a moment would not be enough.
        if (Cancel()->isEnabled() && ++checkedEarly >= 3) {
            clicked = true;
            QTest::mouseClick(Cancel(), Qt::LeftButton);
        }
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Run());
    EXPECT_TRUE(clicked);
    // The bound has meaning only while it is shorter than the delay in the scenario. A window that
    // sat out the delay has to fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "waited for the host instead";
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "Operation aborted");
    // The kind is checked besides the text, so a timeout or a broken connection cannot pass for
    // the user's cancel.
    EXPECT_EQ(window->Logic().FailureKind(), ErrorKind::Cancelled);
    EXPECT_EQ(applied, 0);
}

TEST_F(SoftInstallWindowTest, CancelOutsideATransferHasNoEffect)
{
    Serve({{"forms.dat", "form data"}});
    int clicks = 0;
    onEvents = [&] {
        const std::string status = Label("LabelStatus")->text().toStdString();
        // The two statuses lie on either side of the download, one before the first transfer and
        // one after the last.
        if ((status == "Comparing files" || status == "Software installation complete") &&
            !window->Logic().TransferRunning()) {
            ++clicks;
            EXPECT_FALSE(Cancel()->isEnabled()) << status << ": a click would do nothing";
            QTest::mouseClick(Cancel(), Qt::LeftButton);
        }
    };
    EXPECT_FALSE(Run());
    // Without this the test would also pass if neither status had ever been seen and no click
    // made. The exact number depends on how many rounds of events each status lasts.
    EXPECT_GT(clicks, 0);
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_EQ(applied, 1);
}

TEST_F(SoftInstallWindowTest, WhatIsShownAgreesWheneverTheWindowCanPaint)
{
    Serve({{"a.bin", std::string(3 << 20, 'a')}, {"b.txt", "b"}, {"c.bin", std::string(2 << 20, 'c')}});
    std::set<std::string> totals;
    int checks = 0;
    const QRegularExpression percent(QStringLiteral("\\((\\d+) %\\)"));
    const QRegularExpression total(QStringLiteral(" (\\d+)$"));
    // Called in each round of events, so the labels, the bar and the button are compared at the
    // moments when the user could see them, not just at the end.
    auto check = [&] {
        if (!window || !window->isVisible())
            return;
        ++checks;
        for (const char* name : {"LabelStatus", "LabelTrf", "LabelFileCount", "LabelRootPath", "LabelInstallType"}) {
            const QString text = Label(name)->text();
            EXPECT_FALSE(text == "..." || text == "...path") << name << " shows a placeholder";
        }
        // A text with (42 %) in it must go with a bar standing at 42. Text without a percentage is
        // not compared.
        const auto m = percent.match(Label("LabelTrf")->text());
        if (m.hasMatch()) {
            EXPECT_EQ(window->findChild<QProgressBar*>("ProgressBar1")->value(), m.captured(1).toInt())
                << Label("LabelTrf")->text().toStdString();
        }
        // Collects the number at the end of the count text. A total that changed during the run
        // would leave a second value in the set, and the test expects just 3, the number of files
        // served.
        if (const auto t = total.match(Label("LabelFileCount")->text()); t.hasMatch())
            totals.insert(t.captured(1).toStdString());
        // The button and the logic must agree in each round: enabled exactly while a cancel would
        // be accepted.
        EXPECT_EQ(Cancel()->isEnabled(), window->Logic().CanCancel());
    };
    // A timer of 0 ms fires as soon as events are handled, so the first look does not have to wait
    // for the run's own hook. With the window as its context, the timer lapses if the window is
    // gone.
    onCreated = [&] { QTimer::singleShot(0, window.get(), check); };
    onEvents = check;
    EXPECT_FALSE(Run());
    EXPECT_GT(checks, 10);
    EXPECT_EQ(totals, (std::set<std::string>{"3"})) << "the count's total never changes";
}

TEST_F(SoftInstallWindowTest, FailedRunShowsTheErrorAndReportsIt)
{
    // The host answers 404 for the manifest itself, so the run fails before it knows of any file.
    Serve({}, "[Update 5.60/100/tnfiles.lst]\nHttpStatus=404\n");
    EXPECT_TRUE(Run());
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].type, MessageBoxType::Error);
    EXPECT_FALSE(ui->boxes[0].text.empty());
    EXPECT_EQ(applied, 0);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(SoftInstallWindowTest, ClosedBeforeTheFirstTickEndsWithoutAnUpdate)
{
    Serve({{"forms.dat", "form data"}});
    // The window is closed after 50 ms, while Run below sets the first tick to 60 seconds. The
    // update has therefore not begun, and closing counts as a normal end, not as a failure.
    onCreated = [&] { QTimer::singleShot(50, window.get(), [&] { window->close(); }); };
    EXPECT_FALSE(Run(60 * 1000));
    EXPECT_TRUE(ui->boxes.empty());
    EXPECT_TRUE(Gets().empty()); // not even the manifest was asked for
    EXPECT_FALSE(test::Exists(site + "bin/updates/forms.dat"));
}

TEST_F(SoftInstallWindowTest, TitleBarCloseDuringTheRunWaitsForItsEnd)
{
    Serve({{"forms.dat", "form data"}});
    bool closed = false, visibleAfterClose = true;
    onEvents = [&] {
        const QString status = Label("LabelStatus")->text();
        // Both ways of dismissing the window are tried once, early in the run: closing it and
        // pressing Escape.
        if (!closed && status == "Comparing files") {
            closed = true;
            window->close();
            QTest::keyClick(window.get(), Qt::Key_Escape);
        } else if (closed && status.startsWith("Downloading")) {
            // One round with the window hidden makes the flag false for good, since it is combined
            // with its old value.
            visibleAfterClose = visibleAfterClose && window->isVisible();
        }
    };
    EXPECT_FALSE(Run());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(visibleAfterClose); // the user still sees the run
    EXPECT_EQ(applied, 1);          // and it went on to its end
    EXPECT_EQ(ReadFile(site + "bin/updates/forms.dat"), "form data");
    EXPECT_FALSE(window->isVisible());
}

TEST_F(SoftInstallWindowTest, GermanTextsWithTheLanguageOption)
{
    LoadBuiltInCatalogues();
    SetLanguage("de");
    Serve({{"forms.dat", "form data"}});
    const bool failed = Run();
    // The language is shared by the whole process. It is set back before the checks, so later
    // tests see the English texts again; the result of Run is kept in a variable for that reason.
    SetLanguage("C");
    EXPECT_FALSE(failed);
    // The title was set while German was active and does not change with the later switch back.
    EXPECT_EQ(window->windowTitle().toStdString(), "Installationsprogramm");
    EXPECT_EQ(Label("LabelInstallType")->text().toStdString(), "Installationsart: Arbeitsplatz-Client");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Dateien werden verglichen"), statuses.end());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Softwareinstallation abgeschlossen"), statuses.end());
}

} // namespace
} // namespace qx::update
