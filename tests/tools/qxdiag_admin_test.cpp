// qxdiag status, rollback and publish against the test host, on real folders.
#include "../update/archive_maker.h"
#include "common/dates.h"
#include "common/fileops.h"
#include "common/text.h"
#include "support/host_fixture.h"
#include "support/other_user.h"
#include "support/site_fixture.h"
#include "support/test_support.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qx::test::ReadFile;
using qx::test::WriteFile;

using qx::test::DosStamp;

// Writes a file, making its folders first.
void Put(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, content);
}

// The stamps differ between the two versions, so a file with unchanged content still counts as
// changed in the second.
const std::int32_t kV1 = DosStamp(2024, 1, 10, 9, 0, 0);
const std::int32_t kV2 = DosStamp(2024, 2, 20, 9, 0, 0);

// Exactly one of the first two tells the story: after a signal exitCode is -1, after a normal exit
// signal is 0.
struct Result {
    int exitCode; // -1 when ended by a signal
    int signal;
    std::string out, err;
};

// Every entry below `folder` but the backup folders (and, without
// `withUpdates`, the download folders): folders by presence; files by mode,
// owner, time to the nanosecond and content.
std::map<std::string, std::string> Tree(const std::string& folder, bool withUpdates = true)
{
    qx::test::TreeOptions options;
    // Each rollback adds a backup run of its own, so with this folder included no tree would ever
    // equal an earlier one.
    options.skip = {"bin/backup"};
    if (!withUpdates)
        options.skip.push_back("bin/updates");
    // A folder's time changes whenever an entry in it is made or removed, so only its presence is
    // compared.
    options.folderDetails = false;
    return qx::test::SnapshotTree(folder, options);
}

// Gives each test a site, a COMMON folder beside it and a running test host. Publish puts a build
// where the host serves it, Update installs it with the real qxdiag, and Rollback and Status run
// that program on the same site. Tests take snapshots with Tree between these steps and compare
// them.
class QxdiagAdminTest : public qx::test::HostTest {
protected:
    void SetUp() override
    {
        StartHost("");
        // These paths end in a slash, and the tests append names to them directly.
        inst = dir / "inst/";
        site = inst + "Serialno_77/";
        common = inst + "COMMON/";
        qx::MakeFolder(site + "bin/");
        qx::MakeFolder(common);
        std::string ini = "[Deployment]\n";
        // The program gets the fixture's own settings through a file, the way an administrator
        // would give them.
        for (const char* key : {"ApplicationToken", "ScrambleKey", "FileCipherKey", "ServiceUser", "ServicePassword",
                                "HostCodePage", "CABundle"})
            ini += std::string(key) + "=" + settings.Get(key) + "\n";
        WriteFile(dir / "deployment.ini", ini);
    }

    // `dest` is written as the manifest has it, with the %DEST_...% prefix and backslashes.
    struct File {
        std::string name, dest, content;
    };
    // Writes the files of one build and the update list that names them, one line each ended by CR
    // LF. The size comes from the content: "form v1" gives 7. Publishing a build again replaces
    // its list.
    void Publish(const std::string& build, const std::vector<File>& files, std::int32_t stamp)
    {
        const std::string folder = dir / ("scenario/updates/5.60/" + build + "/");
        qx::MakeFolder(folder);
        std::string manifest;
        for (const auto& f : files) {
            WriteFile(folder + f.name, f.content);
            manifest += f.name + ";" + f.dest + ";" + std::to_string(stamp) + ";" + std::to_string(f.content.size()) +
                        ";N;N;Y;N;N;Y;;;0;N\r\n";
        }
        WriteFile(folder + "tnfiles.lst", manifest);
    }

    // Runs qxdiag with the test's deployment file and returns its exit status, signal and output.
    // Arguments are wrapped in single quotes and so must not contain any. A positive `killAfter`
    // makes the program kill itself after that many file steps.
    Result Qxdiag(const std::vector<std::string>& args, long killAfter = 0)
    {
        // `limits` comes first, so a ulimit in it carries over to the program. exec replaces the
        // shell, so a signal that ends qxdiag is the one std::system reports; a shell in between
        // would turn it into an exit status.
        std::string cmd = limits + "exec env ";
        if (killAfter > 0)
            cmd += "QXDIAG_KILL_AFTER_FILE_STEPS=" + std::to_string(killAfter) + " ";
        cmd += "'" + std::string(QX_BIN_DIR) + "/qxdiag' --deployment '" + dir / "deployment.ini" + "'";
        for (const auto& a : args)
            cmd += " '" + a + "'";
        cmd += " 2>'" + dir / "stderr.txt" + "' >'" + dir / "stdout.txt" + "' </dev/null";
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, WIFSIGNALED(status) ? WTERMSIG(status) : 0,
                ReadFile(dir / "stdout.txt"), ReadFile(dir / "stderr.txt")};
    }
    // An empty `root` means the fixture's own site.
    Result Update(const std::string& build, const std::string& root = "")
    {
        return Qxdiag({"update", "--url", host->BaseURL() + "/updates", "--version", "5.60", "--build", build, "--root",
                       root.empty() ? site : root, "--common", common});
    }
    // Without extra arguments qxdiag chooses the run itself; `extra` can name one with --run or
    // ask for a dry run.
    Result Rollback(const std::vector<std::string>& extra = {}, long killAfter = 0)
    {
        std::vector<std::string> args = {"rollback", "--root", site, "--common", common};
        args.insert(args.end(), extra.begin(), extra.end());
        return Qxdiag(args, killAfter);
    }
    // Text that is not JSON makes parse throw, which fails the calling test as well.
    nlohmann::json Status()
    {
        const Result r = Qxdiag({"status", "--root", site, "--common", common, "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return nlohmann::json::parse(r.out);
    }

    // Two versions installed; the trees before and after the second.
    void InstallTwoVersions()
    {
        // The client's first bytes are those of an ELF program. The literal is split because E is
        // a hex digit and would be read as part of the \x7f escape. CONFIG._XML is a server name
        // only: it is installed in forms as CONFIG.XML, and so does not clash with the CONFIG.XML
        // meant for bin.
        Publish("100",
                {{"qxclient", "%DEST_ROOT%\\bin\\",
                  "\x7f"
                  "ELF client v1"},
                 {"a.dat", "%DEST_ROOT%\\bin\\forms\\", "form v1"},
                 {"CONFIG.XML", "%DEST_ROOT%\\bin\\", "bin config v1"},
                 {"CONFIG._XML", "%DEST_ROOT%\\bin\\forms\\", "forms config v1"},
                 {"qxlogin.cfg", "%DEST_COMMON%\\", "login v1"},
                 {"same.txt", "%DEST_ROOT%\\bin\\", "unchanged"},
                 {"version.ini", "%DEST_ROOT%\\bin\\", "[tessanet]\r\nversion=5.60\r\nbuild=100\r\n"}},
                kV1);
        Result r = Update("100");
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        // The site's own files, which no update touches.
        WriteFile(site + "bin/local.ini", "the site's own");
        ::chmod((site + "bin/local.ini").c_str(), 0600);
        // Taken after local.ini was written, so the rollbacks that must give this tree back must
        // also leave that file alone, with its mode 0600.
        before = Tree(inst);
        // Compared with build 100, added.cfg and new.txt are new, the latter in folders that are
        // new too; same.txt has the old content under a new stamp.
        Publish("101",
                {{"qxclient", "%DEST_ROOT%\\bin\\",
                  "\x7f"
                  "ELF client v2"},
                 {"a.dat", "%DEST_ROOT%\\bin\\forms\\", "form v2"},
                 {"CONFIG.XML", "%DEST_ROOT%\\bin\\", "bin config v2"},
                 {"CONFIG._XML", "%DEST_ROOT%\\bin\\forms\\", "forms config v2"},
                 {"qxlogin.cfg", "%DEST_COMMON%\\", "login v2"},
                 {"added.cfg", "%DEST_COMMON%\\", "login added"},
                 {"new.txt", "%DEST_ROOT%\\bin\\new\\deeper\\", "new in v2"},
                 {"same.txt", "%DEST_ROOT%\\bin\\", "unchanged"},
                 {"version.ini", "%DEST_ROOT%\\bin\\", "[tessanet]\r\nversion=5.60\r\nbuild=101\r\n"}},
                kV2);
        r = Update("101");
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        after = Tree(inst);
        // If the two trees were equal, the rollback tests would prove nothing.
        ASSERT_NE(before, after);
        ASSERT_EQ(ReadFile(site + "bin/forms/CONFIG.XML"), "forms config v2");
    }

    std::string inst, site, common;
    std::map<std::string, std::string> before, after;
    std::string limits; // shell commands run before qxdiag, e.g. "ulimit -n 100; "
};

// Goes through a site's life: nothing installed, two updates, a dry run, the rollback, the
// rollback of that rollback, and then back by name to before the first install. Status is asked
// along the way, since it must agree with what is on disk.
TEST_F(QxdiagAdminTest, RollBackTheLastUpdateThenTheRollback)
{
    const nlohmann::json empty = Status();
    EXPECT_TRUE(empty["installed"].is_null());
    EXPECT_TRUE(empty["backupRuns"].empty());
    EXPECT_TRUE(empty["lastRun"].is_null());

    InstallTwoVersions();
    const nlohmann::json updated = Status();
    EXPECT_EQ(updated["installed"], (nlohmann::json{{"version", "5.60"}, {"build", "101"}}));
    ASSERT_EQ(updated["backupRuns"].size(), 2u);
    // The runs are listed oldest first, so index 1 belongs to the second update, as lastRun
    // confirms below.
    const std::string second = updated["backupRuns"][1]["name"];
    // All but the two new files (every stamp changed), and the update list it replaced.
    EXPECT_EQ(updated["backupRuns"][1]["files"], 8u);
    // In numbers: build 101 has 9 files, 2 of them new, so 7 were replaced; with the update list
    // that makes 8.
    EXPECT_EQ(updated["backupRuns"][1]["added"], 2u);
    EXPECT_EQ(updated["backupRuns"][0]["files"], 0u); // the first install replaced nothing
    // The 7 files of build 100 and the update list.
    EXPECT_EQ(updated["backupRuns"][0]["added"], 8u);
    EXPECT_EQ(updated["lastRun"]["kind"], "update");
    EXPECT_EQ(updated["lastRun"]["build"], "101");
    EXPECT_EQ(updated["lastRun"]["outcome"], "OK");
    EXPECT_EQ(updated["lastRun"]["backupRun"], second);

    // A dry run says what it would do and changes nothing.
    Result r = Rollback({"--dry-run"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("would restore " + site + "bin/forms/CONFIG.XML from " + second), std::string::npos) << r.out;
    // Files and folders that only the update brought are removed, not just the old ones put back.
    EXPECT_NE(r.out.find("would remove " + common + "added.cfg"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("would remove folder " + site + "bin/new/deeper"), std::string::npos) << r.out;
    EXPECT_EQ(Tree(inst), after);
    // Tree leaves the backup folder out, so the number of runs is checked separately: a dry run
    // must not start one.
    EXPECT_EQ(Status()["backupRuns"].size(), 2u);

    r = Rollback();
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    // Equal also in mode, owner and time to the nanosecond, not only in content.
    EXPECT_EQ(Tree(inst), before);
    const nlohmann::json rolledBack = Status();
    EXPECT_EQ(rolledBack["installed"]["build"], "100");
    EXPECT_EQ(rolledBack["lastRun"]["kind"], "rollback");
    EXPECT_EQ(rolledBack["lastRun"]["restored"], second);
    EXPECT_EQ(rolledBack["lastRun"]["outcome"], "OK");
    // The rollback made a third run for what it replaced, and lastRun points to that one while
    // "restored" names the run it took the files from.
    ASSERT_EQ(rolledBack["backupRuns"].size(), 3u);
    EXPECT_EQ(rolledBack["lastRun"]["backupRun"], rolledBack["backupRuns"][2]["name"]);

    // The rollback kept what it replaced: rolling it back gives the second version again.
    r = Rollback();
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(Tree(inst), after);
    EXPECT_EQ(Status()["installed"]["build"], "101");

    // An older run by name: back to before the first install, only the site's own file left.
    const std::string first = updated["backupRuns"][0]["name"];
    // The site is at build 101 again, so the runs are undone newest first: `second` leads to build
    // 100, `first` to the empty site. Each holds only what its own update replaced or added.
    r = Rollback({"--run", second});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    r = Rollback({"--run", first});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    // The expected remains are picked from `before`: the two top folders, bin, the emptied
    // download folder and local.ini. Folders that the first update made, such as bin/forms, must
    // be gone.
    std::map<std::string, std::string> bare;
    for (const auto& [path, value] : before)
        if (path == "COMMON" || path == "Serialno_77" || path == "Serialno_77/bin" ||
            path == "Serialno_77/bin/local.ini" || path == "Serialno_77/bin/updates")
            bare[path] = value;
    EXPECT_EQ(Tree(inst), bare);

    // No run has this name, so the command must fail and name it instead of falling back on
    // another run.
    r = Rollback({"--run", "991231_235959"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("991231_235959"), std::string::npos) << r.err;
}

// One line of the update list can bring many files when it is an archive. The rollback must put
// back the entries it replaced and remove the files and folders it added.
TEST_F(QxdiagAdminTest, WhatAnArchiveReplacedAndAddedIsRolledBack)
{
    using Entry = qx::test::ArchiveEntry;
    // The first archive has an entry for its folder; the second has none, so extra/deeper exists
    // only because of the file in it.
    qx::test::MakeArchive(
        dir / "f1.zip",
        {{"help/", "", Entry::Kind::Folder}, {"help/index.htm", "help v1"}, {"letter.dot", "letter v1"}});
    qx::test::MakeArchive(dir / "f2.zip", {{"help/index.htm", "help v2"},
                                           {"help/new.htm", "new page"},
                                           {"letter.dot", "letter v2"},
                                           {"extra/deeper/x.txt", "added folders"}});
    // Publish cannot be used because this line must end in Y where Publish writes N. The stamp is
    // the same for both builds; the content differs.
    const auto publish = [&](const std::string& build, const std::string& zip) {
        const std::string folder = dir / ("scenario/updates/5.60/" + build + "/");
        qx::MakeFolder(folder);
        WriteFile(folder + "FORMS._ZIP", zip);
        WriteFile(folder + "tnfiles.lst", "FORMS._ZIP;%DEST_ROOT%\\bin\\forms\\;" + std::to_string(kV1) + ";" +
                                              std::to_string(zip.size()) + ";N;N;Y;N;N;Y;;;0;Y\r\n");
    };
    publish("100", ReadFile(dir / "f1.zip"));
    ASSERT_EQ(Update("100").exitCode, 0);
    const auto v1 = Tree(inst);
    // A file's value in the tree ends with its content, so its last 7 characters are "help v1".
    // This makes sure that the archive was unpacked before the tree serves as the expected result.
    ASSERT_EQ(
        v1.at("Serialno_77/bin/forms/help/index.htm").substr(v1.at("Serialno_77/bin/forms/help/index.htm").size() - 7),
        "help v1");
    publish("101", ReadFile(dir / "f2.zip"));
    ASSERT_EQ(Update("101").exitCode, 0);
    ASSERT_EQ(ReadFile(site + "bin/forms/extra/deeper/x.txt"), "added folders");
    const Result r = Rollback();
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(Tree(inst), v1);
}

// Kills the rollback after its first file step, then after the second and so on, each time on a
// fresh copy of the site, until a run gets through without being killed. After each kill the site
// must be completed by one more command, and that rollback must itself be reversible.
TEST_F(QxdiagAdminTest, KilledRollbackIsCompletedByTheSameCommand)
{
    InstallTwoVersions();
    const std::string base = dir / "base";
    // cp -a keeps modes, owners and times, which Tree compares; a plain copy would differ from the
    // snapshots.
    ASSERT_EQ(std::system(("cp -a '" + inst + "' '" + base + "'").c_str()), 0);
    const std::string second = Status()["backupRuns"][1]["name"];
    long n = 1;
    for (;; ++n) {
        SCOPED_TRACE("killed after file step " + std::to_string(n));
        // The old tree has to go first, since cp would otherwise put the copy inside the folder
        // that is still there.
        fs::remove_all(inst);
        ASSERT_EQ(std::system(("cp -a '" + base + "' '" + inst + "'").c_str()), 0);
        Result r = Rollback({}, n);
        // No signal means that n lies beyond the last step, so all kill points have been tried.
        if (r.signal == 0) {
            ASSERT_EQ(r.exitCode, 0) << r.err;
            break;
        }
        ASSERT_EQ(r.signal, SIGKILL);
        // Status has to work on the half-restored site too, and says whether a rollback is waiting
        // to be completed.
        const nlohmann::json status = Status();
        const bool pending = !status["interruptedRollback"].is_null();
        if (pending) {
            EXPECT_EQ(status["interruptedRollback"]["run"], second);
        }
        // Killed after its last step, the rollback is complete; before its
        // first, nothing has changed; in between, the same command completes it.
        if (pending || Tree(inst) != before) {
            // Not pending and not yet `before` leaves only one state: the kill came before
            // anything was changed.
            if (!pending) {
                EXPECT_EQ(Tree(inst), after);
            }
            // No --run is given: the command must find the interrupted run by itself instead of
            // taking the newest backup.
            r = Rollback();
            ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
            EXPECT_EQ(Tree(inst), before);
        }
        EXPECT_TRUE(Status()["interruptedRollback"].is_null());
        // What the completed rollback kept is the site as it was before it began.
        r = Rollback();
        // Fails if the resumed rollback had backed up files it had already restored, because then
        // part of the second version would be lost.
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        EXPECT_EQ(Tree(inst), after);
        // An EXPECT does not stop the loop, so without this one mistake would be reported again
        // for each later step.
        if (HasFailure())
            break;
    }
    // Also catches a kill setting without effect: the first run would then get through and leave n
    // at 1.
    EXPECT_GT(n, 20); // the loop went through the rollback's steps
}

// With few descriptors the restored files wait in several batches for their
// flush. Killed at steps spread over all of them, the same command completes
// the rollback, and what it kept puts the site back again.
TEST_F(QxdiagAdminTest, ARollbackInSeveralBatchesIsCompletedAfterAKill)
{
    // The run is made by hand, not by an update, so its size can be chosen: 180 files to restore
    // over existing ones, 10 into a folder that is gone, and 20 added files to remove.
    const std::string run = site + "bin/backup/240110_090000/";
    std::string index;
    for (int d = 0; d < 3; ++d)
        for (int f = 0; f < 60; ++f) {
            const std::string rel = "bin/f" + std::to_string(d) + "/file" + std::to_string(f) + ".dat";
            Put(site + rel, "now " + rel);
            Put(run + rel, "before " + rel);
            // An R line names a file to restore and, after the second tab, its copy inside the
            // run; for example ROOT/bin/f0/file0.dat and bin/f0/file0.dat.
            index += "R\tROOT/" + rel + "\t" + rel + "\n";
        }
    for (int f = 0; f < 10; ++f) {
        const std::string rel = "bin/gone/file" + std::to_string(f) + ".dat";
        Put(run + rel, "before " + rel); // its folder is no longer on the site
        index += "R\tROOT/" + rel + "\t" + rel + "\n";
    }
    // D names a folder and A a file that the update added. The folder's line comes before those of
    // its files, yet it can be removed only once they are gone.
    index += "D\tROOT/bin/new\n";
    for (int f = 0; f < 20; ++f) {
        const std::string rel = "bin/new/added" + std::to_string(f) + ".dat";
        Put(site + rel, "added " + rel);
        index += "A\tROOT/" + rel + "\n";
    }
    Put(run + "qxbackup.idx", index);
    const auto now = Tree(inst);
    const std::string base = dir / "base";
    ASSERT_EQ(std::system(("cp -a '" + inst + "' '" + base + "'").c_str()), 0);
    // With at most 100 descriptors the 190 restored files cannot all be open at once.
    limits = "ulimit -n 100; ";

    Result r = Rollback();
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    // The result of an undisturbed rollback is the yardstick for the interrupted ones below.
    const auto restored = Tree(inst);
    EXPECT_EQ(ReadFile(site + "bin/f2/file59.dat"), "before bin/f2/file59.dat");
    EXPECT_EQ(ReadFile(site + "bin/gone/file9.dat"), "before bin/gone/file9.dat");
    EXPECT_FALSE(fs::exists(site + "bin/new"));
    r = Rollback();
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    // Rolling back the rollback also removes bin/gone again and brings back the 20 files of
    // bin/new.
    ASSERT_EQ(Tree(inst), now);

    long n = 1;
    // Takes each 97th step, because one round copies the whole tree and runs qxdiag several times:
    // 1, 98, 195 and so on.
    for (;; n += 97) {
        SCOPED_TRACE("killed after file step " + std::to_string(n));
        fs::remove_all(inst);
        ASSERT_EQ(std::system(("cp -a '" + base + "' '" + inst + "'").c_str()), 0);
        r = Rollback({}, n);
        if (r.signal == 0) {
            ASSERT_EQ(r.exitCode, 0) << r.err;
            break;
        }
        ASSERT_EQ(r.signal, SIGKILL);
        // Naming the run keeps the aim fixed wherever the kill came. A plain rollback would undo a
        // rollback that had already finished.
        r = Rollback({"--run", "240110_090000"});
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        EXPECT_EQ(Tree(inst), restored);
        EXPECT_TRUE(Status()["interruptedRollback"].is_null());
        r = Rollback();
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        EXPECT_EQ(Tree(inst), now);
        if (HasFailure())
            break;
    }
    // The first value above 500 is 1 + 6 * 97 = 583, so at least six kills took effect, the last
    // of them after step 486.
    EXPECT_GT(n, 500); // the kills reached far into the restore
}

// A rollback must not exchange files under a running program. It refuses and names the process; a
// dry run only mentions it; once the process has ended, the same command goes through.
TEST_F(QxdiagAdminTest, RefusedWhileAProgramOfTheSiteRuns)
{
    InstallTwoVersions();
    fs::copy_file(std::string(QX_BIN_DIR) + "/qx_test_stub", site + "bin/qxclient.exe");
    // /proc shows a program by its resolved path, so the path is resolved here before the two are
    // compared.
    const std::string client = fs::canonical(site + "bin/qxclient.exe").string();
    ::chmod(client.c_str(), 0755);
    // Remembered because the stub came after the update: it is in no backup run, and the rollback
    // has to leave it as it is.
    const std::string stamped = Tree(inst)["Serialno_77/bin/qxclient.exe"];
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(client.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, client.c_str(), nullptr, nullptr, argv, environ), 0);
    // Ends the stub this test started, and only that process.
    struct Reap {
        pid_t pid;
        void End()
        {
            // kill with pid 0 would hit the test's own process group. End sets pid to 0, so the
            // destructor does nothing after an explicit call.
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            pid = 0;
        }
        ~Reap() { End(); }
    } reap{pid};
    ASSERT_GT(pid, 0);
    // The process shows its program once exec is done.
    for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") != client; ++i)
        ::usleep(10000);
    const auto running = Tree(inst);
    Result r = Rollback();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("process " + std::to_string(pid) + ": " + client), std::string::npos) << r.err;
    // The refusal comes before the first change: the tree is the same as just before the command.
    EXPECT_EQ(Tree(inst), running);
    // A dry run changes nothing, so the running process is no reason to fail, only to warn.
    r = Rollback({"--dry-run"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("process " + std::to_string(pid)), std::string::npos) << r.err;

    reap.End();
    r = Rollback();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The tree before the second update plus the stub, which `before` does not have.
    auto expected = before;
    expected["Serialno_77/bin/qxclient.exe"] = stamped; // not the update's
    EXPECT_EQ(Tree(inst), expected);
}

// A folder of the site is replaced by a link to a folder elsewhere that holds files of the same
// names. Restoring through the link would overwrite those, so the rollback must fail and name the
// place.
TEST_F(QxdiagAdminTest, RestoringNeverFollowsALinkBelowTheSite)
{
    InstallTwoVersions();
    const std::string outside = dir / "outside/";
    qx::MakeFolder(outside);
    WriteFile(outside + "a.dat", "outside");
    WriteFile(outside + "CONFIG.XML", "outside config");
    fs::remove_all(site + "bin/forms");
    fs::create_directory_symlink(outside, site + "bin/forms");
    const Result r = Rollback();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(site + "bin/forms/"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(outside + "a.dat"), "outside");
    EXPECT_EQ(ReadFile(outside + "CONFIG.XML"), "outside config");
    // version.ini lies outside the linked folder and could have been restored, yet still says
    // build 101: the refused rollback did not go ahead with it.
    EXPECT_EQ(ReadFile(site + "bin/version.ini"), "[tessanet]\r\nversion=5.60\r\nbuild=101\r\n");
}

TEST_F(QxdiagAdminTest, RunsWithoutAnIndexAreRestoredWhereUnambiguous)
{
    // A backup run as older versions made them: copies only, by target name,
    // a second one of a name in a subfolder named after its folder.
    Put(site + "bin/forms/form.dat", "form now");
    Put(site + "bin/one.cfg", "one now");
    Put(site + "bin/dup.txt", "dup now");
    Put(site + "bin/forms/dup.txt", "other dup now");
    Put(common + "qxlogin.cfg", "login now");
    const std::string run = site + "bin/backup/240110_090000/";
    // The copy lies at the top of the run without a folder. The only form.dat on the site is in
    // bin/forms, so that is where it goes.
    Put(run + "form.dat", "form before");
    // Two files on the site have this name, so the copy could belong to either and neither may be
    // touched.
    Put(run + "dup.txt", "dup before");
    // The subfolders COMMON and bin tell where these two copies came from.
    Put(run + "COMMON/qxlogin.cfg", "login before");
    Put(run + "bin/one.cfg", "one before");
    // Copies that cannot be placed are reported, but the command still succeeds with the others.
    const Result r = Rollback();
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(ReadFile(site + "bin/forms/form.dat"), "form before");
    EXPECT_EQ(ReadFile(common + "qxlogin.cfg"), "login before");
    EXPECT_EQ(ReadFile(site + "bin/one.cfg"), "one before");
    EXPECT_EQ(ReadFile(site + "bin/dup.txt"), "dup now");
    EXPECT_EQ(ReadFile(site + "bin/forms/dup.txt"), "other dup now");
    EXPECT_NE(r.out.find("dup.txt: not restored, several files of that name are on the site"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("made before backup runs kept an index"), std::string::npos) << r.out;
}

TEST_F(QxdiagAdminTest, StatusInPlainText)
{
    // On a site without any update the report must still work and say so, instead of failing on
    // files that are not there yet.
    Result r = Qxdiag({"status", "--root", site, "--common", common});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Installed: nothing yet"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Last run: not recorded"), std::string::npos) << r.out;
    InstallTwoVersions();
    // A download that waits for the next run, and one the manifest does not name.
    WriteFile(site + "bin/updates/a.dat", "waiting");
    WriteFile(site + "bin/updates/stray.bin", "not named");
    r = Qxdiag({"status", "--root", site, "--common", common});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Installed: version 5.60 build 101\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Waiting updates: 1 file(s), applied by the next update\n  a.dat\n"), std::string::npos)
        << r.out;
    // The second update's run holds the 7 files of build 100, 14 + 7 + 13 + 15 + 8 + 9 + 37 = 103
    // bytes, and the update list it replaced, whose size depends on its text and is read here.
    const std::size_t bytes = 103 + ReadFile(dir / "scenario/updates/5.60/100/tnfiles.lst").size();
    EXPECT_NE(r.out.find("8 file(s), " + std::to_string(bytes) + " bytes, 2 added\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Last run: update to version 5.60 build 101"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": OK\n"), std::string::npos) << r.out;

    // --root without --common is a usage error, not a guess at where COMMON might be.
    r = Qxdiag({"status", "--root", site});
    EXPECT_EQ(r.exitCode, 2);
}

const std::chrono::sys_seconds kReleaseTime{std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} +
                                            std::chrono::hours{10} + std::chrono::minutes{20} +
                                            std::chrono::seconds{30}};

// A release tree with fixed times (even seconds, which the stamps hold exactly).
void MakeRelease(const std::string& tree, std::map<std::string, std::string> files)
{
    // The time is set after the content is written, because writing would set it to now.
    for (const auto& [path, content] : files) {
        Put(tree + path, content);
        fs::last_write_time(tree + path, std::chrono::file_clock::from_sys(kReleaseTime));
    }
}

// Makes the full round: a release tree is published, installed from the host into an empty site
// and compared with the tree it came from, once with local stamps only and once with UTC stamps as
// well.
TEST_F(QxdiagAdminTest, PublishedReleaseInstallsAsTheReleaseTree)
{
    const std::string tree = dir / "release/";
    MakeRelease(tree, {{"bin/qxclient.exe", "\x7f"
                                            "ELF the client"},
                       {"bin/version.ini", "[tessanet]\r\nversion=5.60\r\nbuild=200\r\n"},
                       {"bin/forms/a.dat", "a form"},
                       {"bin/r\xc3\xa9sum\xc3\xa9.txt", "accented name"},
                       {"readme.txt", "at the root"},
                       {"COMMON/qxlogin.cfg", "login settings"}});
    for (const bool utc : {false, true}) {
        SCOPED_TRACE(utc ? "UTC stamps" : "local stamps");
        const std::string build = utc ? "201" : "200";
        const std::string out = dir / ("scenario/updates/5.60/" + build + "/");
        std::vector<std::string> args = {"publish", tree, out};
        if (utc)
            args.push_back("--utc");
        Result r = Qxdiag(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string manifest = ReadFile(out + "tnfiles.lst");
        // The manifest's main stamp is in local time, so it is computed by the conversion for the
        // machine's time zone; the fixed UTC stamp below needs none.
        const std::int32_t local = qx::DosStampFromTime(kReleaseTime.time_since_epoch().count());
        // Without --utc the field for the UTC stamp holds 0.
        const std::string utcField = utc ? std::to_string(DosStamp(2025, 3, 4, 10, 20, 30)) : "0";
        EXPECT_NE(manifest.find("a.dat;%DEST_ROOT%\\bin\\forms\\;" + std::to_string(local) + ";6;Y;Y;Y;Y;Y;Y;;;" +
                                utcField + ";N\r\n"),
                  std::string::npos)
            << manifest;
        EXPECT_NE(manifest.find("qxlogin.cfg;%DEST_COMMON%\\;"), std::string::npos) << manifest;
        EXPECT_NE(manifest.find("readme.txt;%DEST_ROOT%\\;"), std::string::npos) << manifest;
        // The name is UTF-8 on disk, two bytes for each accented letter, and one byte, E9, in the
        // list.
        EXPECT_NE(manifest.find("r\xe9sum\xe9.txt;%DEST_ROOT%\\bin\\;"), std::string::npos) << "host code page";
        // Six files give six lines, and as many carriage returns, so each line ends in CR LF.
        EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 6);
        EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\r'), 6);
        // On the server the files lie side by side without folders; where they go is only in the
        // list.
        EXPECT_EQ(ReadFile(out + "a.dat"), "a form");

        const std::string root = inst + "Serialno_" + build + "/";
        // COMMON is shared by both rounds, so it is emptied: otherwise the second would find the
        // first one's file already installed.
        fs::remove_all(common);
        qx::MakeFolder(common);
        r = Update(build, root);
        ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
        // The installed tree is the release tree, names, contents and times.
        std::map<std::string, std::string> installed = Tree(root, false);
        // The release holds COMMON inside its tree, while an installation has it beside the site.
        // Its entries are added under the same prefix so that the two maps can be compared.
        installed["COMMON"] = "folder";
        for (const auto& [path, value] : Tree(common))
            installed["COMMON/" + path] = value;
        std::map<std::string, std::string> release = Tree(tree);
        const auto times = [](std::map<std::string, std::string> t) {
            // Drops the first two fields of a file's value, mode and owner, by cutting after the
            // second space; time and content remain.
            for (auto& [path, value] : t)
                if (value != "folder")
                    value = value.substr(value.find(' ', value.find(' ') + 1) +
                                         1); // modes follow the content, not the release
            return t;
        };
        EXPECT_EQ(times(installed), times(release));
        struct stat st {};
        ASSERT_EQ(::stat((root + "bin/qxclient.exe").c_str(), &st), 0);
        // Executable for everyone although the release file was written without regard to its
        // mode.
        EXPECT_EQ(st.st_mode & 0111, 0111u);
        // Nothing left to fetch once installed.
        host->ClearRequests();
        ASSERT_EQ(Update(build, root).exitCode, 0);
        // Fetching the six files again would show as more requests than this one.
        EXPECT_EQ(Gets().size(), 1u);
    }
}

// Files are published into one flat folder, so two of them may not have the same name, whatever
// folder they come from and whatever their case. Such a release is refused as a whole.
TEST_F(QxdiagAdminTest, PublishRefusesNamesThatWouldShareAServerName)
{
    // The same name in two folders, the same name in another case, and both at once across COMMON
    // and bin.
    const struct {
        std::string first, second;
    } cases[] = {{"bin/a.dat", "bin/forms/a.dat"}, {"bin/Read.me", "bin/READ.ME"}, {"COMMON/x.cfg", "bin/X.CFG"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " / " + c.second);
        const std::string tree = dir / "collide/";
        // Each case starts from an empty tree, or the files of the one before would collide as
        // well.
        fs::remove_all(tree);
        Put(tree + c.first, "1");
        Put(tree + c.second, "2");
        Put(tree + "bin/fine.txt", "fine");
        const std::string out = dir / "collide-out/";
        const Result r = Qxdiag({"publish", tree, out});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.first), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
        // Without an update list no client can start to install half a release, although fine.txt
        // by itself could be published.
        EXPECT_FALSE(qx::test::Exists(out + "tnfiles.lst"));
    }
    // Names the update list cannot carry, each named.
    const std::string tree = dir / "bad/";
    // A semicolon separates the list's fields, a folder below COMMON has no place in it, and the
    // third name is that of the list itself in another case.
    Put(tree + "bin/semi;colon.txt", "x");
    Put(tree + "COMMON/sub/deep.cfg", "x");
    Put(tree + "bin/TNFILES.LST", "x");
    // One run must report all three, so that the administrator can correct them together.
    const Result r = Qxdiag({"publish", tree, dir / "bad-out/"});
    EXPECT_EQ(r.exitCode, 1);
    for (const char* name : {"bin/semi;colon.txt", "COMMON/sub/deep.cfg", "bin/TNFILES.LST"})
        EXPECT_NE(r.err.find(name), std::string::npos) << name << "\n" << r.err;
}

} // namespace

// A site user who can write to bin/ can put a backup run of their own in place
// of the real one; restoring it as root would write into COMMON.
TEST_F(QxdiagAdminTest, BackupsAnotherUserCouldHaveWrittenAreNotRestored)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the rule is about root restoring what a site user wrote";
    // Needs no account on the machine: chown accepts a bare number.
    constexpr uid_t kSiteUser = 65534;
    WriteFile(common + "victim.txt", "the real one");
    const std::string run = site + "bin/backup/991231_235959/";
    fs::create_directories(run);
    WriteFile(run + "victim.txt", "planted");
    // By itself a valid index: it sends the copy to COMMON, outside the site.
    WriteFile(run + "qxbackup.idx", "R\tCOMMON/victim.txt\tvictim.txt\n");
    // The backup folder, the run and both files all change owner, as if the user had made them.
    for (const std::string& p : {site + "bin/backup", run, run + "victim.txt", run + "qxbackup.idx"})
        ASSERT_EQ(::chown(p.c_str(), kSiteUser, kSiteUser), 0) << p;
    const Result r = Rollback();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("could have been changed by another user"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(common + "victim.txt"), "the real one");

    // The same run, root's own, is restored: the owner is what was refused.
    for (const std::string& p : {site + "bin/backup", run, run + "victim.txt", run + "qxbackup.idx"})
        ASSERT_EQ(::chown(p.c_str(), 0, 0), 0) << p;
    // The counterpart to the refusal: with the owner set back to root the same files are restored,
    // so nothing else about the run was at fault.
    const Result again = Rollback();
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(ReadFile(common + "victim.txt"), "planted");
}

namespace {

// Every entry below a folder with its owner, mode and content.
std::map<std::string, std::string> Owned(const std::string& folder)
{
    // Unlike Tree this keeps backup and download folders in and leaves times out, so it shows
    // anything written, removed or handed over below the folder.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // The mode includes the file type, so a file exchanged for a link shows. Only regular
        // files are read; a link is not followed.
        out[it->path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                                   (S_ISREG(st.st_mode) ? ReadFile(it->path()) : "");
    }
    return out;
}

// Hands over a path and everything below it. A path to a link must come without a trailing slash,
// since the slash would make lchown follow it; callers strip it with RemoveBackslash.
void GiveTo(const std::string& path, const qx::test::OtherUser& user)
{
    std::error_code ec;
    ASSERT_EQ(::lchown(path.c_str(), user.Uid(), user.Gid()), 0) << path;
    // symlink_status judges the link itself, so a link to a folder counts as no folder and what it
    // leads to keeps its owner.
    if (!fs::is_directory(fs::symlink_status(path)))
        return;
    for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::recursive_directory_iterator(); ++it) {
        ASSERT_EQ(::lchown(it->path().c_str(), user.Uid(), user.Gid()), 0) << it->path();
    }
}

} // namespace

// Root runs the administrator's commands only on trees no other user can
// change: another user's site is refused, naming her and what to run instead;
// status still reads it.
TEST_F(QxdiagAdminTest, RootRefusesAMembersSiteAndSaysWhatToRunInstead)
{
    qx::test::OtherUser member("site");
    if (!member.Ready())
        GTEST_SKIP() << member.Why();
    Publish("100",
            {{"README.TXT", "%DEST_ROOT%\\bin\\", "readme v1"},
             {"version.ini", "%DEST_ROOT%\\bin\\", "[tessanet]\r\nversion=5.60\r\nbuild=100\r\n"}},
            kV1);
    ASSERT_EQ(Update("100").exitCode, 0);
    // Only now does the site change hands: root had to install it while it was still root's own.
    GiveTo(qx::RemoveBackslash(site), member);
    const auto siteBefore = Owned(inst);
    // The advice must be a command that can be copied: the user, then qxdiag with the deployment
    // file of the refused call. The checks below add the command that was refused.
    const std::string runAs = "belongs to " + member.Name() + "; run it as " + member.Name() + ": runuser -u " +
                              member.Name() + " -- qxdiag --deployment " + dir / "deployment.ini";

    Publish("101", {{"README.TXT", "%DEST_ROOT%\\bin\\", "readme v2"}}, kV2);
    const Result update = Update("101");
    EXPECT_EQ(update.exitCode, 1);
    EXPECT_NE(update.err.find(qx::RemoveBackslash(site) + " " + runAs + " update --url"), std::string::npos)
        << update.err;
    const Result rollback = Rollback();
    EXPECT_EQ(rollback.exitCode, 1);
    EXPECT_NE(rollback.err.find(qx::RemoveBackslash(site) + " " + runAs + " rollback --root"), std::string::npos)
        << rollback.err;
    // Backup runs are part of this snapshot, so the refused commands did not even begin one.
    EXPECT_EQ(Owned(inst), siteBefore);
    EXPECT_EQ(Status()["installed"]["version"], "5.60") << "status reads the site";
}

// She swaps her site folder for a link to a root-only folder between two of
// root's runs: nothing there is written, nothing purged.
TEST_F(QxdiagAdminTest, ASiteSwappedForALinkBetweenRunsIsNotFollowed)
{
    qx::test::OtherUser member("swap");
    if (!member.Ready())
        GTEST_SKIP() << member.Why();
    Publish("100", {{"README.TXT", "%DEST_ROOT%\\bin\\", "readme v1"}}, kV1);
    ASSERT_EQ(Update("100").exitCode, 0);
    // The shared layout: the installation root is writable by her group.
    ASSERT_EQ(::chown(inst.c_str(), 0, member.Gid()), 0);
    ASSERT_EQ(::chmod(inst.c_str(), 0775), 0);
    // Built like a site: a README.TXT that the update would overwrite and an old backup run that a
    // purge would delete.
    const std::string victim = dir / "root-only/";
    Put(victim + "bin/README.TXT", "root's readme");
    Put(victim + "bin/backup/200101_000000/old.txt", "root's old backup");
    ::chmod(victim.c_str(), 0700);
    const auto victimBefore = Owned(victim);
    // Group write permission on the installation root is enough for this: renaming needs rights on
    // the parent folder, not on the site.
    fs::rename(qx::RemoveBackslash(site), inst + "mine");
    ASSERT_EQ(::symlink(qx::RemoveBackslash(victim).c_str(), qx::RemoveBackslash(site).c_str()), 0);
    // Changes the owner of the link only; the folder it leads to stays root's.
    GiveTo(qx::RemoveBackslash(site), member);

    Publish("101", {{"README.TXT", "%DEST_ROOT%\\bin\\", "readme v2"}}, kV2);
    const Result r = Update("101");
    EXPECT_EQ(r.exitCode, 1);
    // The message names the installation root, not the site, because that is where entries can be
    // exchanged.
    EXPECT_NE(r.err.find(qx::RemoveBackslash(inst) + " can be written by users other than its owner"),
              std::string::npos)
        << r.exitCode << " " << r.signal << " [" << r.err << "] [" << r.out << "]";
    EXPECT_EQ(Owned(victim), victimBefore);
    EXPECT_EQ(Rollback().exitCode, 1);
    EXPECT_EQ(Owned(victim), victimBefore);
}

// A file she leaves in her updates folder, named in the saved manifest with
// the right size and date, never becomes one of root's program files.
TEST_F(QxdiagAdminTest, AFilePlantedInAMembersUpdatesNeverReachesRootsProgramFolder)
{
    qx::test::OtherUser member("plant");
    if (!member.Ready())
        GTEST_SKIP() << member.Why();
    const std::string genuine = "login v2";
    const std::string planted = "HER CODE";
    // With equal sizes and the stamp set below, size and date cannot tell the planted file from
    // the real one.
    ASSERT_EQ(genuine.size(), planted.size());
    Publish("101", {{"qxlogin.cfg", "%DEST_COMMON%\\", genuine}}, kV2);
    const std::string updates = site + "bin/updates/";
    Put(updates + "qxlogin.cfg", planted);
    // The saved list is the real one, so the planted file looks like a finished download waiting
    // to be applied.
    WriteFile(updates + "tnfiles.lst", ReadFile(dir / "scenario/updates/5.60/101/tnfiles.lst"));
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so month 1 is February: 20 February 2024, 9:00,
    // the same moment as kV2. With tm_isdst at -1 mktime works out summer time itself.
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 20;
    tm.tm_hour = 9;
    tm.tm_isdst = -1;
    const timespec stamp{std::mktime(&tm), 0};
    const timespec times[2] = {stamp, stamp};
    ::utimensat(AT_FDCWD, (updates + "qxlogin.cfg").c_str(), times, 0);
    GiveTo(qx::RemoveBackslash(site), member);

    const Result r = Update("101");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("belongs to " + member.Name()), std::string::npos) << r.err;
    // The refusal must come before the waiting file is applied: nothing of that name may appear in
    // COMMON.
    EXPECT_FALSE(qx::test::Exists(common + "qxlogin.cfg"));
}

// While root's update runs, she swaps a file of a folder she owns with a link
// to root's program folder, again and again. The backup index records the
// place the update walked, never where the link led, and the rollback writes
// nothing outside the site.
TEST_F(QxdiagAdminTest, ARacedBackupPlaceNeverLeadsTheRollbackOutOfTheSite)
{
    qx::test::OtherUser member("race");
    if (!member.Ready())
        GTEST_SKIP() << member.Why();
    Publish("100", {{"README.TXT", "%DEST_ROOT%\\bin\\", "readme v1"}}, kV1);
    ASSERT_EQ(Update("100").exitCode, 0);
    Put(common + "victim.sh", "#!/bin/sh\necho root's\n");
    // Root's site, but bin/ was handed to her.
    Put(site + "bin/swap", "#!/bin/sh\necho hers\n");
    GiveTo(site + "bin/README.TXT", member);
    GiveTo(site + "bin/swap", member);
    // Only the folder itself changes owner here, which lets her exchange names in it; the site
    // above it stays root's.
    ASSERT_EQ(::chown((site + "bin").c_str(), member.Uid(), member.Gid()), 0);
    ASSERT_EQ(::symlink((common + "victim.sh").c_str(), (site + "bin/link").c_str()), 0);
    GiveTo(site + "bin/link", member);
    const auto commonBefore = Owned(common);

    // Taken in turn, these make README.TXT now the real file, now the link to COMMON, now a file
    // of hers.
    std::vector<std::pair<std::string, std::string>> swaps = {{"README.TXT", "link"}, {"README.TXT", "swap"}};
    for (int round = 0; round < 3; ++round) {
        // A race may be lost by chance, so it is run three times, each with a build of its own.
        const pid_t racer = ::fork();
        ASSERT_GE(racer, 0);
        if (racer == 0) {
            // The group goes first, since after setuid the process would no longer have the right
            // to change it.
            if (::setgid(member.Gid()) != 0 || ::setuid(member.Uid()) != 0)
                ::_exit(3);
            // The swaps work through this descriptor and so stay in this folder. RENAME_EXCHANGE
            // swaps two names in one step, so README.TXT is never absent; the loop ends only when
            // the parent kills the process.
            const int bin = ::open((site + "bin").c_str(), O_RDONLY | O_DIRECTORY);
            for (unsigned i = 0;; ++i) {
                const auto& s = swaps[i % swaps.size()];
                ::renameat2(bin, s.first.c_str(), bin, s.second.c_str(), RENAME_EXCHANGE);
            }
        }
        const std::string build = std::to_string(101 + round);
        Publish(build, {{"README.TXT", "%DEST_ROOT%\\bin\\", "readme " + build}}, kV2 + round);
        // The result is left open, since it depends on what the update met at README.TXT; only the
        // effect on COMMON is judged.
        Update(build);
        ::kill(racer, SIGKILL);
        ::waitpid(racer, nullptr, 0);
        // Runs after the racer has ended, so only what the update wrote into the backup run can
        // lead it astray.
        Rollback();
        EXPECT_EQ(Owned(common), commonBefore) << "round " << round;
    }
}

// "qxdiag status" alone lists the running user's sites: those beside the
// program's COMMON folder, then those in the user's own installation root.
TEST_F(QxdiagAdminTest, StatusWithoutOptionsListsTheUsersSites)
{
    InstallTwoVersions();
    // Stands for the user's own installation root, found through XDG_DATA_HOME, which is set for
    // each run below.
    const std::string own = dir / "userdata/orvalis/";
    qx::MakeFolder(own + "Serialno_88/bin/");
    WriteFile(own + "Serialno_88/bin/version.ini", "[tessanet]\r\nversion=5.5\r\nbuild=7\r\n");
    // Small letters count as a site too and an empty one is still listed; a folder with another
    // name and a plain file are not.
    qx::MakeFolder(own + "serialno_90/");
    qx::MakeFolder(own + "Other/");
    WriteFile(own + "Serialno_file", "not a folder");
    // Run from this copy, the program has COMMON as its own folder and finds the sites beside it.
    fs::copy_file(std::string(QX_BIN_DIR) + "/qxdiag", common + "qxdiag");
    struct Case {
        const char* name;
        std::string program, dataHome;
        std::vector<std::string> expected; // in this order
        std::vector<std::string> absent;
    };
    // The first case splits its first line before the end time, which changes from run to run. The
    // second runs qxdiag from the build folder with a data folder that does not exist, which must
    // be reported without failing.
    const Case cases[] = {
        {"installed beside COMMON and in the user's root",
         common + "qxdiag",
         dir / "userdata",
         {qx::RemoveBackslash(site) + "\n  Installed: version 5.60 build 101\n  Last run: update, ended ", ": OK\n",
          own + "Serialno_88\n  Installed: version 5.5 build 7\n  Last run: not recorded\n",
          own + "serialno_90\n  Installed: nothing yet\n  Last run: not recorded\n",
          "Details of one site: qxdiag status --root SITE --common " + common + "\n"},
         {"Other", "Serialno_file"}},
        {"no sites anywhere",
         std::string(QX_BIN_DIR) + "/qxdiag",
         dir / "nothing",
         {"No sites found in " + dir / "nothing/orvalis/\n"},
         {"Serialno_"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cmd = "exec env XDG_DATA_HOME='" + c.dataHome + "' '" + c.program + "' --deployment '" +
                                dir / "deployment.ini" + "' status >'" + dir / "stdout.txt" + "' 2>'" +
                                dir / "stderr.txt" + "' </dev/null";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir / "stderr.txt");
        const std::string out = ReadFile(dir / "stdout.txt");
        // Moves behind each piece found, so the next must come later in the output: this checks
        // the order of the sites, not just their presence.
        std::size_t at = 0;
        for (const auto& piece : c.expected) {
            const auto found = out.find(piece, at);
            EXPECT_NE(found, std::string::npos) << piece << "\nin\n" << out;
            if (found != std::string::npos)
                at = found + piece.size();
        }
        for (const auto& piece : c.absent)
            EXPECT_EQ(out.find(piece), std::string::npos) << out;
    }
}
