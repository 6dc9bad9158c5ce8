/*
 * Drives whole software-install runs against a local test host and checks what they request, what
 * they leave on disk, what the window shows and how they end. A typical test puts a manifest and
 * files on the host, builds a TFormSoftInstall, calls Execute and then Run, and reads the outcome
 * from the form, the recording view, the host's request log and the site's folders. Downloads land
 * in bin/updates. The fixture's apply step just counts unless a test sets onApply, so downloaded
 * files stay there to be examined; tests that set it to ApplyUpdates check the installed files as
 * well. The last test calls MakeInstallHeader by itself and needs no host.
 */
#include "platform/win_error.h"
#include "update/site/safe_copy.h"
#include "update/soft_install.h"

#include "archive_maker.h"
#include "common/fileops.h"
#include "common/install_tree.h"
#include "platform/file_io.h"
#include "platform/folder.h"
#include "support/host_fixture.h"
#include "support/site_fixture.h"
#include "update/apply.h"
#include "update/backup/run_record.h"
#include "update/compare.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {
namespace {

using test::ReadFile;
using test::WriteFile;

using test::DosStamp;

// Records what the installer window would show.
struct RecordingView : InstallView {
    // Texts are kept in the order they came, so the tests can compare the first statuses as a
    // sequence and read the run's closing line from back().
    std::vector<std::string> statuses, fileCounts, transfers;
    std::vector<int> progress;
    InstallHeader header;
    int closed = 0;
    void ShowHeader(const InstallHeader& h) override { header = h; }
    void SetStatusText(const std::string& t) override { statuses.push_back(t); }
    // Empty texts are dropped here and in SetTransferText, so front() and back() give the first
    // and last text with content, such as "File 1 of 6" and "File 6 of 6", even if the label is
    // blanked before or after.
    void SetFileCountText(const std::string& t) override
    {
        if (!t.empty())
            fileCounts.push_back(t);
    }
    void SetTransferText(const std::string& t) override
    {
        if (!t.empty())
            transfers.push_back(t);
    }
    void SetProgress(int p) override { progress.push_back(p); }
    void CloseWindow() override { ++closed; }
    bool HasStatus(const std::string& s) const
    {
        return std::find(statuses.begin(), statuses.end(), s) != statuses.end();
    }
};

// The two stamps are an hour apart, and the fixture's zone is two hours ahead of UTC. kUtc,
// 13:30:10, is therefore 15:30:10 in local time, while kStamp stays 14:30:10, so a file's stamp
// tells which of the two manifest fields was used.
const std::int32_t kStamp = DosStamp(2024, 3, 5, 14, 30, 10);
const std::int32_t kUtc = DosStamp(2024, 3, 5, 13, 30, 10);

class InstallRunTest : public test::HostTest {
protected:
    // In a POSIX zone string the sign is what must be added to local time to get UTC, so "XST-2"
    // is two hours ahead of UTC. Fixing it here keeps the expected stamps the same on machines in
    // other zones.
    InstallRunTest() : zone("XST-2")
    {
        site = dir / "Serialno_1234/";
        common = dir / "COMMON/";
        MakeFolder(site + "bin/");
        MakeFolder(common);
    }
    // The host's files of version 5.60 build 100: name -> content, and the manifest.
    void Serve(const std::string& manifest, const std::map<std::string, std::string>& files,
               const std::string& scenario = "")
    {
        // The host is started before its files exist, which works because it reads them when they
        // are asked for. OddItemsAreSkippedAndTheSiteBecomesCurrent relies on this too: it starts
        // the host once and swaps the manifest and files for each row.
        StartHost(scenario);
        const std::string folder = dir / "scenario/updates/5.60/100/";
        MakeFolder(folder);
        WriteFile(folder + "tnfiles.lst", manifest);
        for (const auto& [name, content] : files)
            WriteFile(folder + name, content);
    }
    // Builds one manifest line whose size field is the true length of the content; tests that need
    // a wrong size write the line by hand. Line("a.dat", "a") gives a.dat;%DEST_ROOT%\bin\;, then
    // kStamp, then ;1;N;N;Y;N;N;Y;;;0;N and CR LF. A utc of 0 leaves the local stamp in force, and
    // the closing N says that the file is no archive to unpack.
    std::string Line(const std::string& name, const std::string& content,
                     const std::string& dest = "%DEST_ROOT%\\bin\\", const std::string& flags = "N;N;Y;N;N;Y",
                     std::int32_t utc = 0)
    {
        return name + ";" + dest + ";" + std::to_string(kStamp) + ";" + std::to_string(content.size()) + ";" + flags +
               ";;;" + std::to_string(utc) + ";N\r\n";
    }
    // One run as the login window would make it.
    std::unique_ptr<TFormSoftInstall> Install(RecordingView& view, const std::string& url = "")
    {
        InstallSteps steps;
        steps.applyUpdates = [this](RunContext& ctx) {
            ++applied;
            // An empty std::function throws when called, so the hook is tested first. Without a
            // hook nothing is moved out of bin/updates.
            if (onApply)
                onApply(ctx);
        };
        steps.purgeBackups = [this](RunContext&) { ++purged; };
        InstallOptions options;
        options.ui = &UI();
        RunInputs inputs = Inputs(url);
        // With debugging on and the data folder inside the temporary one, a diagnostic log would
        // appear as qxsoft.log in dir, where FirstInstallDownloadsWhatTheSiteNeeds looks for it.
        inputs.dataFolder = dir.Path();
        inputs.debug = true;
        auto form = std::make_unique<TFormSoftInstall>(view, steps, CompleteRunInputs(std::move(inputs)), options);
        form->Execute();
        form->Run();
        return form;
    }
    // What the login window names for a run of version 5.60 build 100 over the site.
    RunInputs Inputs(const std::string& url = "") const
    {
        RunInputs inputs;
        inputs.hostURL = url.empty() ? host->BaseURL() + "/updates" : url;
        inputs.version = "5.60";
        inputs.build = "100";
        inputs.folders.root = site;
        inputs.folders.common = common;
        return inputs;
    }
    // Keeps the order of the requests and their "?" suffix, and leaves out paths that do not begin
    // with /updates/. Repeated downloads stay in the list, which is how the tests see a retry.
    std::vector<std::string> UpdateGets() const
    {
        std::vector<std::string> paths;
        for (const auto& r : Gets())
            if (r.path.rfind("/updates/", 0) == 0)
                paths.push_back(r.path);
        return paths;
    }
    std::string Updates() const { return site + "bin/updates/"; }
    // Lists plain files alone, so folders do not show up. Sorting makes the result independent of
    // the folder's own order; it goes by byte value, so names in capitals come before those in
    // small letters, as in QXSOFT._EXE before forms.dat.
    std::vector<std::string> UpdateFolderNames() const
    {
        std::vector<std::string> names;
        for (const auto& e : platform::Folder::OpenPath(site + "bin/updates").List())
            if (e.kind == platform::EntryKind::File)
                names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    test::ScopedTimeZone zone;
    test::ScopedUI ui;
    test::ScopedClock clock;
    std::string site, common;
    int applied = 0, purged = 0;
    // Called in the apply step with the run's context, after the counter has gone up. It is empty
    // by default.
    std::function<void(RunContext&)> onApply;
};

TEST_F(InstallRunTest, FirstInstallDownloadsWhatTheSiteNeeds)
{
    // The literal is split after \x7f because a hex escape takes in all hex digits that follow;
    // joined, the E and F of ELF could be read as part of the number.
    const std::string client = "\x7f"
                               "ELF\x02\x01\x01 client program";
    const std::string script = "#!/bin/sh\necho hi\n";
    const std::string forms = "form data";
    const std::string agent = "agent";
    const std::string quartz = "dll";
    // Beside the ordinary files the manifest has an entry with other flags, hostonly.dat, one with
    // size -1, and an empty last line. The host does hold hostonly.dat, so its absence from
    // bin/updates afterwards shows that the run left it out by choice and not because the download
    // failed.
    const std::string manifest = Line("QXCLIENT._EXE", client) + Line("start.sh", script) +
                                 Line("forms.dat", forms, "%DEST_ROOT%\\bin\\forms\\", "N;N;Y;N;N;Y", kUtc) +
                                 Line("hostonly.dat", "x", "%DEST_ROOT%\\bin\\", "Y;N;N;N;N;Y") +
                                 "nosize.dat;%DEST_ROOT%\\bin\\;1;-1;N;N;Y;N;N;Y\r\n" + Line("QXSOFT._EXE", agent) +
                                 Line("QUARTZPANE2._DLL", quartz) + "\r\n";
    Serve(manifest, {{"QXCLIENT._EXE", client},
                     {"start.sh", script},
                     {"forms.dat", forms},
                     {"QXSOFT._EXE", agent},
                     {"QUARTZPANE2._DLL", quartz},
                     {"hostonly.dat", "x"}});
    RecordingView view;
    const auto form = Install(view);

    EXPECT_FALSE(form->Error()) << form->ErrorMessage();
    EXPECT_EQ(view.closed, 1);
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(purged, 1);
    // Six files are counted although five are fetched, so the count includes an entry that leads
    // to no request. The window's "File 6 of 6" uses the same total.
    EXPECT_EQ(form->FileCount(), 6);
    EXPECT_EQ(ReadFile(Updates() + "QXCLIENT._EXE"), client);
    EXPECT_EQ(ReadFile(Updates() + "start.sh"), script);
    EXPECT_EQ(ReadFile(Updates() + "QUARTZPANE2._DLL"), quartz); // never skipped on this system
    // The exact list also proves that no temporary file is left behind and that the manifest
    // itself is kept beside the downloads.
    EXPECT_EQ(UpdateFolderNames(), (std::vector<std::string>{"QUARTZPANE2._DLL", "QXCLIENT._EXE", "QXSOFT._EXE",
                                                             "forms.dat", "start.sh", "tnfiles.lst"}));
    // Stamped with the host's time: the local stamp, or the UTC stamp in local time.
    EXPECT_EQ(FileDateStamp(Updates() + "QXCLIENT._EXE"), kStamp);
    // forms.dat carries a UTC stamp of 13:30:10, which is 15:30:10 two hours ahead. QXCLIENT._EXE
    // has 0 in that field and so keeps the manifest's 14:30:10 unchanged.
    EXPECT_EQ(FileDateStamp(Updates() + "forms.dat"), DosStamp(2024, 3, 5, 15, 30, 10));
    // Programs become executable.
    struct stat st {};
    ASSERT_EQ(::stat((Updates() + "QXCLIENT._EXE").c_str(), &st), 0);
    // All three execute bits are wanted, for owner, group and others. start.sh gets them too
    // although its name has no program ending that Windows would know, while forms.dat gets none.
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    ASSERT_EQ(::stat((Updates() + "start.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);
    ASSERT_EQ(::stat((Updates() + "forms.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);

    // The entry without a size cost one error message.
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "nosize.dat does not have a valid size. File will be skipped.");

    const std::string base = host->BaseURL() + "/updates/5.60/100/";
    EXPECT_EQ(view.header.url, base);
    EXPECT_EQ(view.header.build, "Build: 5.60 100");
    EXPECT_EQ(view.header.installType, "Install Type: Workstation Client");
    const std::vector<std::string> statuses = {"Downloading files list from " + base, "Comparing files",
                                               "Downloading 6 file(s)", "Downloading QXCLIENT._EXE"};
    // Stops the test here if fewer texts came, since the next check takes begin() + 4 and would
    // otherwise run past the end.
    ASSERT_GE(view.statuses.size(), statuses.size());
    EXPECT_EQ(std::vector<std::string>(view.statuses.begin(), view.statuses.begin() + 4), statuses);
    EXPECT_EQ(view.statuses.back(), "Software installation complete");
    EXPECT_EQ(view.fileCounts.front(), "File 1 of 6");
    EXPECT_EQ(view.fileCounts.back(), "File 6 of 6");
    // Nine bytes is the length of "form data", so this is the finished transfer of forms.dat. The
    // spaces at the end belong to the text the window gets.
    EXPECT_NE(std::find(view.transfers.begin(), view.transfers.end(), "Transferred 9 of 9 bytes (100 %)             "),
              view.transfers.end());

    // What went over the wire: the "?" suffix, the user agent, no credentials, one connection.
    const auto gets = Gets();
    ASSERT_EQ(gets.size(), 6u); // the list and five files
    EXPECT_EQ(gets[0].path, "/updates/5.60/100/tnfiles.lst?");
    for (const auto& r : gets) {
        EXPECT_EQ(r.Header("user-agent"), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
        EXPECT_EQ(r.Header("authorization"), "");
        // A new connection would normally come from another client port, so equal ports mean that
        // the list and the files shared one.
        EXPECT_EQ(r.remotePort, gets[0].remotePort) << r.path;
    }

    // The diagnostic log names the changed files (new files are not logged).
    EXPECT_FALSE(test::Exists(dir / "qxsoft.log"));
}

TEST_F(InstallRunTest, SecondRunDownloadsNothing)
{
    // b.dat carries a UTC stamp and a.dat does not, so the second run has to recognise an
    // unchanged file by either kind of stamp. This works on the copies in bin/updates, which stay
    // there because the apply step does nothing but count.
    const std::string a = "first file", b = "second";
    Serve(Line("a.dat", a) + Line("b.dat", b, "%DEST_ROOT%\\bin\\", "N;N;Y;N;N;Y", kUtc), {{"a.dat", a}, {"b.dat", b}});
    RecordingView first;
    EXPECT_FALSE(Install(first)->Error());
    EXPECT_EQ(UpdateGets().size(), 3u);
    // Forgets the first run's three requests, the list and two files, so that the check below sees
    // the second run's alone.
    host->ClearRequests();
    RecordingView second;
    const auto form = Install(second);
    EXPECT_FALSE(form->Error()) << form->ErrorMessage();
    EXPECT_EQ(UpdateGets(), std::vector<std::string>{"/updates/5.60/100/tnfiles.lst?"});
    EXPECT_FALSE(second.HasStatus("Downloading 0 file(s)"));
    EXPECT_EQ(second.statuses.back(), "Software installation complete");
    EXPECT_EQ(applied, 2); // the waiting files are applied by whichever run comes
}

// Login files (the program folder's) when that folder is the package's, and
// when a move into a writable one fails: the site is marked current either way.
TEST_F(InstallRunTest, LoginFilesNeverHoldTheSiteBack)
{
    // The manifest mixes one login file, which goes to the common folder, with two site files.
    // version.ini is what marks the site as current, so finding it installed in each round proves
    // that trouble with loginhelp.txt did not hold it back.
    const std::string help = "new help", version = "[tessanet]\r\nversion=5.60\r\nbuild=100\r\n";
    const std::string manifest =
        Line("loginhelp.txt", help, "%DEST_COMMON%\\") + Line("readme.txt", "read me") + Line("version.ini", version);
    Serve(manifest, {{"loginhelp.txt", help}, {"readme.txt", "read me"}, {"version.ini", version}});
    onApply = [](RunContext& ctx) { ApplyUpdates(ctx); };
    // Another disk: a rename into it fails as a move across disks does.
    std::string shm = "/dev/shm/qxtest-XXXXXX";
    // mkdtemp writes the real name over the six X characters, so it needs the string's own buffer.
    // The guard below deletes the folder even when a failed ASSERT leaves the test early.
    ASSERT_NE(::mkdtemp(shm.data()), nullptr);
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove_all(path); }
    } removeShm{shm};
    enum class Common { Packaged, PackagedWithAWaitingFile, OtherDisk };
    for (const Common kind : {Common::Packaged, Common::PackagedWithAWaitingFile, Common::OtherDisk}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Each round starts from an empty site. The host and the message boxes are shared between
        // rounds, so their records are cleared further down as well.
        std::filesystem::remove_all(site);
        MakeFolder(site + "bin/");
        // Inputs reads this field when the run is made, so the new folder takes effect without
        // further steps. The marker file written next is what makes a folder count as the
        // package's; the one on the other disk gets none.
        common = kind == Common::OtherDisk ? shm + "/COMMON/" : dir / "COMMON/";
        MakeFolder(common);
        if (kind != Common::OtherDisk)
            WriteFile(common + kPackageMarker, "");
        if (kind == Common::PackagedWithAWaitingFile) {
            MakeFolder(Updates());
            WriteFile(Updates() + "loginhelp.txt", help); // left by an earlier run
            // The stamp is set after the content because writing the file changes its time. With
            // the manifest's size and stamp the copy looks like one that an earlier run
            // downloaded.
            ASSERT_TRUE(SetFileDateStamp(Updates() + "loginhelp.txt", kStamp));
        }
        host->ClearRequests();
        ui->boxes.clear();
        RecordingView view;
        const auto form = Install(view);
        EXPECT_FALSE(form->Error()) << form->ErrorMessage();
        EXPECT_EQ(ReadFile(site + "bin/version.ini"), version);
        EXPECT_EQ(ReadFile(site + "bin/readme.txt"), "read me");
        // The site is current either way; a move that failed is named in the run's last line.
        EXPECT_EQ(view.statuses.back(),
                  kind == Common::OtherDisk
                      ? "Software installation finished with 1 problem: The login file "
                        "loginhelp.txt could not be replaced; it waits in bin/updates for the next update"
                      : "Software installation complete");
        const auto gets = UpdateGets();
        const bool fetched = std::find(gets.begin(), gets.end(), "/updates/5.60/100/loginhelp.txt?") != gets.end();
        if (kind == Common::OtherDisk) {
            EXPECT_TRUE(fetched);
            EXPECT_FALSE(view.HasStatus("Program files are updated by the system's package manager"));
            ASSERT_EQ(ui->boxes.size(), 1u);
            // rfind with position 0 can match at the start alone, so this is a "begins with" test.
            // The error code that follows in the text is left open.
            EXPECT_EQ(ui->boxes[0].text.rfind("Overwrite update file: loginhelp.txt Errorcode=", 0), 0u)
                << ui->boxes[0].text;
            EXPECT_EQ(ReadFile(Updates() + "loginhelp.txt"), help) << "it stays waiting";
            EXPECT_FALSE(test::Exists(common + "loginhelp.txt"));
        } else {
            EXPECT_FALSE(fetched);
            EXPECT_EQ(view.HasStatus("Program files are updated by the system's package manager"),
                      kind == Common::Packaged);
            // The text after << is evaluated only when the check fails, and then there is a box to
            // read, so indexing does not go wrong on an empty list.
            EXPECT_TRUE(ui->boxes.empty()) << ui->boxes[0].text;
            EXPECT_FALSE(test::Exists(common + "loginhelp.txt"));
            EXPECT_FALSE(test::Exists(Updates() + "loginhelp.txt")) << "nothing waits for ever";
        }
        std::filesystem::remove_all(common);
    }
}

TEST_F(InstallRunTest, SizeMismatchTwiceEndsTheRunWithNothingUnderTheName)
{
    // "twelve bytes" is 12 bytes long while the manifest says 10, so each download of bad.dat
    // fails the size check. later.dat follows it to show that the run stops there and does not go
    // on to the next file.
    const std::string good = "good", bad = "twelve bytes";
    Serve(Line("good.dat", good) + "bad.dat;%DEST_ROOT%\\bin\\;1;10;N;N;Y;N;N;Y\r\n" + Line("later.dat", "x"),
          {{"good.dat", good}, {"bad.dat", bad}, {"later.dat", "x"}});
    MakeFolder(Updates());
    WriteFile(Updates() + "bad.dat", "stale"); // an old copy does not survive as if it were the new one
    RecordingView view;
    const auto form = Install(view);
    EXPECT_TRUE(form->Error());
    EXPECT_EQ(form->ErrorMessage(), "File size mismatch - download aborted");
    EXPECT_EQ(form->FailureKind(), ErrorKind::Refused);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "File size mismatch - download aborted");
    EXPECT_TRUE(view.HasStatus("File size mismatch - will try downloading bad.dat again"));
    // bad.dat is asked for exactly twice: one retry, then the run gives up. later.dat is missing
    // from the requests.
    EXPECT_EQ(UpdateGets(), (std::vector<std::string>{"/updates/5.60/100/tnfiles.lst?", "/updates/5.60/100/good.dat?",
                                                      "/updates/5.60/100/bad.dat?", "/updates/5.60/100/bad.dat?"}));
    // good.dat was complete and stays, but bad.dat is gone altogether, neither the stale copy nor
    // the rejected download. A later run could otherwise take either for the real file.
    EXPECT_EQ(UpdateFolderNames(), (std::vector<std::string>{"good.dat", "tnfiles.lst"}));
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(view.closed, 1);
}

TEST_F(InstallRunTest, ShortFirstAnswerIsFetchedAgain)
{
    const std::string content(1000, 'z');
    Serve(Line("big.dat", content), {{"big.dat", content}}, "[Update 5.60/100/big.dat]\nShortOnce=1\n");
    RecordingView view;
    const auto form = Install(view);
    EXPECT_FALSE(form->Error()) << form->ErrorMessage();
    EXPECT_EQ(ReadFile(Updates() + "big.dat"), content);
    // The list, the short answer and the second, full one. A single short transfer therefore costs
    // one more request and no error.
    EXPECT_EQ(UpdateGets().size(), 3u);
}

TEST_F(InstallRunTest, CancelDuringATransferAbortsTheRun)
{
    const std::string content(300000, 'c');
    Serve(Line("one.dat", "1") + Line("two.dat", content), {{"one.dat", "1"}, {"two.dat", content}});
    RecordingView view;
    InstallOptions options;
    options.ui = &UI();
    std::unique_ptr<TFormSoftInstall> form;
    // The window's events run during waits and transfers: the user presses Cancel
    // while the comparison runs (no effect) and again once a file is on its way.
    bool clickedOutside = false;
    // The hook can run before make_unique has returned, while form is still null, hence the first
    // check. After that it presses Cancel in two situations: during the comparison, when
    // TransferRunning is false, and once the window has announced two.dat.
    ui->onProcessEvents = [&] {
        if (!form)
            return;
        if (!form->TransferRunning() && !view.statuses.empty() && view.statuses.back() == "Comparing files") {
            form->ButtonCancelClick();
            clickedOutside = true;
        } else if (view.HasStatus("Downloading two.dat")) {
            form->ButtonCancelClick();
        }
    };
    InstallSteps steps;
    steps.applyUpdates = [this](RunContext&) { ++applied; };
    form = std::make_unique<TFormSoftInstall>(view, steps, CompleteRunInputs(Inputs()), options);
    form->Execute();
    form->Run();
    // Proves that the first press really happened. Without this check the test would pass even if
    // no events ran during the comparison.
    EXPECT_TRUE(clickedOutside);
    EXPECT_TRUE(form->Error());
    EXPECT_EQ(form->ErrorMessage(), "Operation aborted");
    EXPECT_EQ(form->FailureKind(), ErrorKind::Cancelled);
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "Operation aborted");
    EXPECT_EQ(view.transfers.back(), "Cancelled");
    EXPECT_EQ(applied, 0);
    // Cancelling drops the file on its way but keeps those already complete, so one.dat remains
    // and two.dat leaves neither a partial nor a temporary file.
    EXPECT_EQ(ReadFile(Updates() + "one.dat"), "1");
    EXPECT_EQ(UpdateFolderNames(), (std::vector<std::string>{"one.dat", "tnfiles.lst"}));
}

TEST_F(InstallRunTest, CancelOutsideATransferChangesNothing)
{
    Serve(Line("one.dat", "1"), {{"one.dat", "1"}});
    RecordingView view;
    // The hook needs the form, but the form is built from the steps that call the hook. The
    // pointer closes this circle: it is set after construction and before Run.
    TFormSoftInstall* running = nullptr;
    onApply = [&](RunContext& ctx) {
        running->ButtonCancelClick(); // applying: no transfer runs
        running->Run();               // and the sequence is not entered twice
        EXPECT_FALSE(ctx.Cancelled());
    };
    InstallSteps steps;
    steps.applyUpdates = [&](RunContext& ctx) {
        ++applied;
        onApply(ctx);
    };
    TFormSoftInstall form(view, steps, CompleteRunInputs(Inputs()), {});
    running = &form;
    form.Execute();
    form.Run();
    EXPECT_FALSE(form.Error()) << form.ErrorMessage();
    // If the inner Run had started the sequence again, the apply step would have been counted
    // twice and the window closed twice.
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(view.closed, 1);
}

// A copy that found the disk full hands the cause on, so the login can name it.
TEST_F(InstallRunTest, AFullDiskWhileApplyingIsHandedOnAsSuch)
{
    Serve(Line("one.dat", "1"), {{"one.dat", "1"}});
    RecordingView view;
    InstallSteps steps;
    steps.applyUpdates = [](RunContext&) {
        // The error carries two codes, EFBIG and kDiskFull. The form must report ENOSPC, which
        // differs from EFBIG, so the result has to come from kDiskFull and not from the errno
        // value handed through.
        throw Error("CopyFileEx failed. Source=a Target=b Error=112", ErrorKind::FileSystem, EFBIG,
                    platform::kDiskFull);
    };
    TFormSoftInstall form(view, steps, CompleteRunInputs(Inputs()), {});
    form.Execute();
    form.Run();
    EXPECT_TRUE(form.Error());
    EXPECT_EQ(form.FailureKind(), ErrorKind::FileSystem);
    EXPECT_EQ(form.FailureCode(), ENOSPC);
}

TEST_F(InstallRunTest, UnsafeManifestLineIsSkippedBeforeAnyOfItsBytes)
{
    // The destination of b.dat climbs two folders above the site root. The host does serve the
    // file, so the missing request shows that the line was judged before the download and not that
    // the fetch failed.
    Serve(Line("a.dat", "a") + Line("b.dat", "b", "%DEST_ROOT%\\..\\..\\etc\\"), {{"a.dat", "a"}, {"b.dat", "b"}});
    RecordingView view;
    const auto form = Install(view);
    EXPECT_FALSE(form->Error()) << form->ErrorMessage();
    ASSERT_EQ(form->Problems().size(), 1u);
    EXPECT_EQ(form->Problems()[0].kind, ProblemKind::Permanent);
    EXPECT_EQ(form->Problems()[0].text.rfind("Line 2 of the update list was skipped: b.dat;", 0), 0u)
        << form->Problems()[0].text;
    // The odd line is never fetched; the rest is.
    EXPECT_EQ(UpdateGets(), (std::vector<std::string>{"/updates/5.60/100/tnfiles.lst?", "/updates/5.60/100/a.dat?"}));
    // One refused line does not stop the others: the apply step still runs, and the problem
    // appears in the closing status instead of as an error.
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(view.statuses.back(), "Software installation finished with 1 problem: " + form->Problems()[0].text);
}

// What the host serves, what the site holds afterwards and how the run ends,
// with the real apply step.
TEST_F(InstallRunTest, OddItemsAreSkippedAndTheSiteBecomesCurrent)
{
    const std::string version = "[tessanet]\nversion=5.60\nbuild=100\n";
    test::MakeArchive(dir / "bin.zip", {{"version.ini", version},
                                        {"forms/f.txt", "form"},
                                        {"updates/evil.txt", "planted"},
                                        {"Backup/old/x.txt", "planted"}});
    const std::string binZip = ReadFile(dir / "bin.zip");
    const auto line = [&](const std::string& name, const std::string& content, const std::string& dest,
                          bool archive = false) {
        return name + ";" + dest + ";" + std::to_string(kStamp) + ";" + std::to_string(content.size()) +
               ";N;N;Y;N;N;Y;;;0;" + (archive ? "Y" : "N") + "\r\n";
    };
    // Each row is one complete run. Problem texts are compared by their beginning and in order,
    // and an empty list means that the run must end without any.
    struct Row {
        const char* what;
        std::string manifest;
        std::map<std::string, std::string> files;
        std::map<std::string, std::string> siteHolds; // path below the site -> content
        std::vector<std::string> problems;            // the start of each problem's text
    };
    const std::string root = "%DEST_ROOT%\\bin\\";
    // The rows go from an ordinary update to a destination outside the site, a name with a folder
    // part in it, and an archive with two entries aimed at the run's own folders. In each,
    // version.ini must still arrive, by itself or from inside the archive.
    const std::vector<Row> rows = {
        {"clean",
         line("a.dat", "a", root) + line("version.ini", version, root),
         {{"a.dat", "a"}, {"version.ini", version}},
         {{"bin/a.dat", "a"}, {"bin/version.ini", version}},
         {}},
        {"destination outside",
         line("a.dat", "a", root) + line("b.dat", "b", "%DEST_ROOT%\\..\\..\\") + line("version.ini", version, root),
         {{"a.dat", "a"}, {"b.dat", "b"}, {"version.ini", version}},
         {{"bin/a.dat", "a"}, {"bin/version.ini", version}},
         {"Line 2 of the update list was skipped: b.dat;"}},
        {"name not plain",
         line("a.dat", "a", root) + line("..\\x.dat", "x", root) + line("version.ini", version, root),
         {{"a.dat", "a"}, {"version.ini", version}},
         {{"bin/a.dat", "a"}, {"bin/version.ini", version}},
         {"Line 2 of the update list was skipped: ..\\x.dat;"}},
        {"archive with version file and planted entries",
         line("bin._zip", binZip, root, true),
         {{"bin._zip", binZip}},
         {{"bin/version.ini", version}, {"bin/forms/f.txt", "form"}, {"bin/BIN.ZIP", binZip}},
         {"BIN.ZIP: the entry updates/evil.txt was skipped", "BIN.ZIP: the entry Backup/old/x.txt was skipped"}},
    };
    StartHost("");
    const std::string served = dir / "scenario/updates/5.60/100/";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(site);
        std::filesystem::remove_all(served);
        MakeFolder(site + "bin/");
        MakeFolder(served);
        // An older version file is put in place first, so finding build 100 afterwards means that
        // it was replaced.
        WriteFile(site + "bin/version.ini", "[tessanet]\nversion=5.50\nbuild=1\n");
        WriteFile(served + "tnfiles.lst", row.manifest);
        for (const auto& [name, content] : row.files)
            WriteFile(served + name, content);
        onApply = [](RunContext& ctx) { ApplyUpdates(ctx); };
        RecordingView view;
        const auto form = Install(view);
        EXPECT_FALSE(form->Error()) << form->ErrorMessage();
        for (const auto& [path, content] : row.siteHolds)
            EXPECT_EQ(ReadFile(site + path), content) << path;
        EXPECT_FALSE(test::Exists(site + "bin/updates/evil.txt"));
        EXPECT_FALSE(test::Exists(site + "bin/backup/old/x.txt"));
        EXPECT_FALSE(test::Exists(dir / "b.dat"));
        // The counts must agree before the loop, because it uses the same index in both lists.
        ASSERT_EQ(form->Problems().size(), row.problems.size());
        for (std::size_t i = 0; i < row.problems.size(); ++i) {
            EXPECT_EQ(form->Problems()[i].kind, ProblemKind::Permanent);
            EXPECT_EQ(form->Problems()[i].text.rfind(row.problems[i], 0), 0u) << form->Problems()[i].text;
        }
        RunRecord record;
        ASSERT_TRUE(LoadRunRecord(site, record));
        if (row.problems.empty()) {
            EXPECT_EQ(view.statuses.back(), "Software installation complete");
            EXPECT_EQ(record.outcome, "OK");
        } else {
            // The searched text stops at "problem", so it fits "1 problem" as well as a plural.
            EXPECT_NE(view.statuses.back().find("Software installation finished with " +
                                                std::to_string(row.problems.size()) + " problem"),
                      std::string::npos)
                << view.statuses.back();
            EXPECT_EQ(record.outcome, "Problems"); // nothing waits for another run
            EXPECT_EQ(record.message, view.statuses.back());
            ASSERT_EQ(record.problems.size(), form->Problems().size());
            for (std::size_t i = 0; i < record.problems.size(); ++i)
                EXPECT_EQ(record.problems[i], form->Problems()[i].text);
            // Permanent problems would come out the same on another run, so the record does not
            // count them as work left. FileLeftInUseHoldsBackTheVersionFile shows the opposite,
            // with a transient problem and the outcome "Incomplete".
            EXPECT_FALSE(RunLeftWorkUndone(record));
        }
    }
}

// A file in use and ignored leaves the site due: its version file waits too.
TEST_F(InstallRunTest, FileLeftInUseHoldsBackTheVersionFile)
{
    const std::string version = "[tessanet]\nversion=5.60\nbuild=100\n";
    Serve(Line("a.dat", "a") + Line("version.ini", version), {{"a.dat", "a"}, {"version.ini", version}});
    WriteFile(site + "bin/version.ini", "[tessanet]\nversion=5.50\n");
    WriteFile(site + "bin/a.dat", "old");
    // Held as a running program holds it.
    platform::UniqueFd held(::open((site + "bin/a.dat").c_str(), O_RDONLY | O_CLOEXEC));
    // flock locks belong to the open file and not to the process, so this shared lock stands in
    // the way of the run even though both are in the same process. It lasts until held is
    // destroyed at the end of the test.
    ASSERT_EQ(::flock(held.Get(), LOCK_SH), 0);
    ui->answers = {AbortRetryIgnore::Ignore};
    onApply = [](RunContext& ctx) { ApplyUpdates(ctx); };
    RecordingView view;
    const auto form = Install(view);
    EXPECT_FALSE(form->Error()) << form->ErrorMessage();
    ASSERT_EQ(form->Problems().size(), 1u);
    EXPECT_EQ(form->Problems()[0].kind, ProblemKind::Transient);
    EXPECT_EQ(form->Problems()[0].text, "A.DAT was in use and waits for the next run");
    EXPECT_EQ(view.statuses.back(), "Software installation finished with 1 problem: A.DAT was in use and waits for "
                                    "the next run");
    // The old version stays although the new version.ini was downloaded without trouble.
    // Installing it would mark the site as current and a.dat would remain old.
    EXPECT_EQ(ReadFile(site + "bin/version.ini"), "[tessanet]\nversion=5.50\n");
    RunRecord record;
    ASSERT_TRUE(LoadRunRecord(site, record));
    EXPECT_EQ(record.outcome, "Incomplete");
    EXPECT_TRUE(RunLeftWorkUndone(record));
}

TEST_F(InstallRunTest, HostFailureIsReported)
{
    Serve(Line("a.dat", "a"), {{"a.dat", "a"}}, "[Update 5.60/100/a.dat]\nHttpStatus=404\n");
    RecordingView view;
    const auto form = Install(view);
    EXPECT_TRUE(form->Error());
    EXPECT_NE(form->ErrorMessage().find("a.dat"), std::string::npos) << form->ErrorMessage();
    EXPECT_NE(form->ErrorMessage().find("404"), std::string::npos) << form->ErrorMessage();
    // The manifest stays, but the failed download leaves neither an empty file under its name nor
    // a temporary one.
    EXPECT_EQ(UpdateFolderNames(), std::vector<std::string>{"tnfiles.lst"});
}

TEST_F(InstallRunTest, MissingManifestFailsTheRun)
{
    StartHost("");
    RecordingView view;
    const auto form = Install(view);
    EXPECT_TRUE(form->Error());
    EXPECT_NE(form->ErrorMessage().find("tnfiles.lst"), std::string::npos) << form->ErrorMessage();
    EXPECT_FALSE(test::Exists(Updates() + "tnfiles.lst"));
}

TEST_F(InstallRunTest, InstallURLFromAdsIni)
{
    Serve(Line("a.dat", "a"), {{"a.dat", "a"}});
    WriteFile(site + "bin/ads.ini", "[TessaNet]\r\nInstallURL=" + host->BaseURL() + "/updates\r\n");
    RecordingView view;
    // The address given here has port 1, where no host answers. The run can succeed only if
    // InstallURL from the site's ads.ini takes its place.
    const auto form = Install(view, "https://127.0.0.1:1/unused");
    EXPECT_FALSE(form->Error()) << form->ErrorMessage();
    EXPECT_EQ(view.header.url, host->BaseURL() + "/updates/5.60/100/");
    EXPECT_EQ(form->Connection().proxyPort, 80); // the file's defaults
    EXPECT_EQ(form->Connection().authScheme, "BASIC");
}

TEST_F(InstallRunTest, PlainHttpIsRefused)
{
    StartHost("");
    RecordingView view;
    const auto form = Install(view, "http://127.0.0.1:1/updates");
    EXPECT_TRUE(form->Error());
    EXPECT_NE(form->ErrorMessage().find("http://"), std::string::npos) << form->ErrorMessage();
}

TEST_F(InstallRunTest, LeftoversOfAnInterruptedRunAreRemoved)
{
    Serve(Line("a.dat", "a"), {{"a.dat", "a"}});
    MakeFolder(Updates());
    // Nobody holds its lock: torn by a run that ended, whatever its process id says.
    const std::string torn = ".a.dat." + std::to_string(::getpid()) + "-3.tmp";
    WriteFile(Updates() + torn, "torn");
    // A writer that still works holds its lock (its process id may mean nothing here).
    const std::string running = ".b.dat.2147483646-1.tmp";
    WriteFile(Updates() + running, "another writer, still going");
    platform::UniqueFd holder(::open((Updates() + running).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
    RecordingView view;
    EXPECT_FALSE(Install(view)->Error());
    EXPECT_FALSE(test::Exists(Updates() + torn));
    EXPECT_TRUE(test::Exists(Updates() + running));
    EXPECT_EQ(ReadFile(Updates() + "a.dat"), "a");
}

TEST_F(InstallRunTest, OneRunPerSiteAtATime)
{
    Serve(Line("a.dat", "a"), {{"a.dat", "a"}});
    MakeFolder(Updates());
    // The lock is taken on the bin/updates folder itself, through a descriptor of its own, as a
    // second run would hold it.
    platform::UniqueFd other(::open(Updates().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(other.Get(), LOCK_EX), 0);
    RecordingView view;
    const auto form = Install(view);
    EXPECT_TRUE(form->Error());
    // The run gives up with a refusal instead of waiting for the lock; waiting would hang here,
    // since the holder lets go only after this run has returned.
    EXPECT_EQ(form->FailureKind(), ErrorKind::Refused);
    EXPECT_FALSE(form->ErrorMessage().empty());
    EXPECT_FALSE(test::Exists(Updates() + "a.dat"));
    // Closing the descriptor releases the lock, and the next run goes through without any cleaning
    // up in between.
    other.Reset();
    RecordingView again;
    EXPECT_FALSE(Install(again)->Error());
    EXPECT_EQ(ReadFile(Updates() + "a.dat"), "a");
}

TEST(InstallHeaderText, ByInstallType)
{
    const struct {
        const char* type;
        const char* text;
    } cases[] = {{"HOME", "Install Type: Workstation Client"},
                 {"HOST", "Install Type: Routing Server"},
                 {"REMOTE", "Install Type: Relay Services"},
                 {"KREADER", "Install Type:"},
                 {"home", "Install Type:"}};
    RunInputs inputs;
    inputs.hostURL = "u";
    inputs.version = "1";
    inputs.build = "2";
    inputs.folders.root = "/r/";
    for (const auto& c : cases) {
        inputs.installType = c.type;
        EXPECT_EQ(MakeInstallHeader(inputs).installType, c.text);
    }
    inputs.installType = "HOME";
    inputs.folders.root = "/Sites/A/";
    EXPECT_EQ(MakeInstallHeader(inputs).rootPath, "/Sites/A/");
    // The address is host, version and build joined by slashes, with one at the end so that a file
    // name can follow directly: "u", "1" and "2" give "u/1/2/".
    EXPECT_EQ(MakeInstallHeader(inputs).url, "u/1/2/");
}

} // namespace
} // namespace qx::update
