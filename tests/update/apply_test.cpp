/*
 * These tests run the updater on a site built in a temporary folder and then look at the files,
 * backups, messages and progress it leaves. A test queues updates together with their manifest
 * lines, may lock, block or link some of the files, and then has the manifest written and
 * ApplyUpdates called. The run reports through a recording reporter and a fake user interface,
 * whose prepared answers have to be in place before the run starts. The later tests leave the site
 * out and call the copying and staging functions directly, checking error numbers, inodes and
 * modes.
 */
#include "update/apply.h"

#include "archive_maker.h"
#include "platform/file_io.h"
#include "support/site_fixture.h"
#include "support/test_support.h"
#include "update/backup/backup_index.h"
#include "update/backup/backups.h"
#include "update/site/safe_copy.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qx;
using namespace qx::update;
using test::ArchiveEntry;
using test::ErrorOf;
using test::Exists;
using test::FailureOf;
using test::MakeArchive;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

namespace {

struct Reporter : RunReporter {
    std::vector<std::string> statuses;
    std::vector<int> progress;
    int fileCountCleared = 0;
    void SetStatus(const std::string& text, int index, int count) override
    {
        statuses.push_back(index > 0 ? text + " [" + std::to_string(index) + "/" + std::to_string(count) + "]" : text);
    }
    void SetProgress(int percent) override { progress.push_back(percent); }
    void ClearFileCount() override { ++fileCountCleared; }
};

// A site below a temporary folder: COMMON/ beside Serialno_7/.
struct Site : test::SiteFixture {
    Reporter reporter;
    std::vector<std::string> lines;

    Site()
    {
        // The context keeps the address of this object's own member, so a Site has to stay where
        // it was built. A copy would go on reporting to the first one.
        ctx.services.reporter = &reporter;
        MakeFolders();
    }

    // A waiting update and its manifest line.
    void Waiting(const std::string& name, const std::string& dest, const std::string& content, bool archive = false)
    {
        lines.push_back(name + ";" + dest + ";0;" + std::to_string(content.size()) + ";N;N;Y;N;N;Y;;;0;" +
                        (archive ? "Y" : "N"));
        WriteFile(Update(name), content);
    }
    // Adds a manifest line without putting a file in the updates folder, which is the state of an
    // update that is named but not waiting.
    void Listed(const std::string& name, const std::string& dest)
    {
        lines.push_back(name + ";" + dest + ";0;1;N;N;Y;N;N;Y;;;0;N");
    }
    // Writes the manifest from all the lines gathered so far and starts the run. The lines are not
    // cleared afterwards, so a second run on the same site has to clear them itself.
    void Apply()
    {
        std::string text;
        for (const auto& l : lines)
            text += l + "\r\n";
        WriteFile(Update("tnfiles.lst"), text);
        ApplyUpdates(ctx);
    }
};

// Has to come after the file is written, since writing sets the modification time anew. Access and
// modification time both get the given second with no fraction, so a later comparison in whole
// seconds is exact.
void SetMtime(const std::string& path, time_t t)
{
    const timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Gives 0 when the file cannot be read by stat. The two helpers below do the same, so a check that
// expects 0, or compares two results, needs another check that the file is there.
time_t Mtime(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type.
mode_t Mode(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ino_t Inode(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A folder that cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir promises no order. The sort goes by bytes, so upper case names come before lower
    // case ones in the expected lists.
    std::sort(out.begin(), out.end());
    return out;
}

// The literal is split because E is a hexadecimal digit and would otherwise be read as part of the
// \x7f escape. These four bytes open an ELF file, which is how the updater can tell a program from
// other content whatever its name.
const std::string kElf = std::string("\x7f"
                                     "ELF",
                                     4) +
                         "binary";

} // namespace

// Covers a plain run from end to end: one file replaced, one added to an existing folder and one
// added to a folder the run has to create.
TEST(ApplyUpdates, InstallsWithBackupsInNameOrder)
{
    Site s;
    ::mkdir(s.Root("bin/forms").c_str(), 0755);
    WriteFile(s.Root("bin/client.bin"), "old client");
    SetMtime(s.Root("bin/client.bin"), 1500000000);
    s.Waiting("client.bin", "%DEST_ROOT%\\bin\\", kElf);
    s.Waiting("Letter.DOT", "%dest_root%\\bin\\forms\\", "new letter"); // placeholder in another case
    s.Waiting("b.txt", "%DEST_ROOT%\\bin\\new\\", "b");                 // folder created
    WriteFile(s.Update("stranger.dat"), "not in the manifest");
    s.Apply();

    EXPECT_EQ(ReadFile(s.Root("bin/client.bin")), kElf);
    EXPECT_EQ(ReadFile(s.Root("bin/forms/Letter.DOT")), "new letter"); // the host's case for a new file
    EXPECT_EQ(ReadFile(s.Root("bin/new/b.txt")), "b");
    // The execute bits follow the content: client.bin holds the ELF bytes and gets them, b.txt
    // does not.
    EXPECT_EQ(Mode(s.Root("bin/client.bin")) & 0111, 0111u);
    EXPECT_EQ(Mode(s.Root("bin/new/b.txt")) & 0111, 0u);

    // The replaced file is in the backup with its own time; besides it only the run's index.
    EXPECT_EQ(ReadFile(s.Backup("client.bin")), "old client");
    EXPECT_EQ(Mtime(s.Backup("client.bin")), 1500000000);
    // Letter.DOT and b.txt replaced nothing, so they have no copy here.
    EXPECT_EQ(Names(s.ctx.backupPath), (std::vector<std::string>{"client.bin", "qxbackup.idx"}));

    // Applied files leave the updates folder; the manifest and strangers stay.
    EXPECT_EQ(Names(s.ctx.inputs.UpdatesPath()), (std::vector<std::string>{"stranger.dat", "tnfiles.lst"}));

    // The files were queued as client, Letter, b, but are applied and numbered in name order, and
    // shown in upper case.
    EXPECT_EQ(s.reporter.statuses,
              (std::vector<std::string>{"Applying updates", "Updating File: B.TXT [1/3]",
                                        "Updating File: CLIENT.BIN [2/3]", "Updating File: LETTER.DOT [3/3]"}))
        << "only what the manifest names counts, so the total matches the downloads'";
    // Progress starts at 0 and then follows the finished files, rounded to the nearest percent: 1
    // of 3 is 33, 2 of 3 is 67 and not 66.
    EXPECT_EQ(s.reporter.progress, (std::vector<int>{0, 33, 67, 100}));
    EXPECT_EQ(s.reporter.fileCountCleared, 1);
    EXPECT_TRUE(s.ui.boxes.empty());
}

TEST(ApplyUpdates, BackupsOfOneTargetNameNeverOverwriteEachOther)
{
    Site s;
    ::mkdir(s.Root("bin/forms").c_str(), 0755);
    WriteFile(s.Root("bin/CONFIG.XML"), "old bin config");
    WriteFile(s.Root("bin/forms/CONFIG.XML"), "old forms config");
    WriteFile(s.Common("CONFIG.XML"), "old common config");
    s.Waiting("CONFIG.XML", "%DEST_ROOT%\\bin\\", "new bin config");
    // The underscore is dropped on installing, so both waiting files end up as CONFIG.XML. They
    // need different names here because they lie in one updates folder.
    s.Waiting("CONFIG._XML", "%DEST_ROOT%\\bin\\forms\\", "new forms config");
    s.Apply();
    EXPECT_EQ(ReadFile(s.Root("bin/CONFIG.XML")), "new bin config");
    EXPECT_EQ(ReadFile(s.Root("bin/forms/CONFIG.XML")), "new forms config");
    // The first in name order takes the folder itself, the later one a subfolder after its destination.
    const std::string top = ReadFile(s.Backup("CONFIG.XML"));
    // Which file comes first depends on how case is compared: X sorts before the underscore, x
    // after it. Either order is accepted, as long as both old contents survive under different
    // backup names.
    if (top == "old forms config")
        EXPECT_EQ(ReadFile(s.Backup("bin/CONFIG.XML")), "old bin config");
    else
        EXPECT_EQ(ReadFile(s.Backup("bin/forms/CONFIG.XML")), "old forms config");
    // A file of the same name in a folder that no manifest line points to is left alone.
    EXPECT_EQ(ReadFile(s.Common("CONFIG.XML")), "old common config");
}

// Files installed together still behave one by one: a second file for the
// same target backs up the first one's content, every change has its record
// in the index, and nothing half-made is left beside the files.
TEST(ApplyUpdates, FilesInstalledTogetherKeepEveryBackupAndRecord)
{
    Site s;
    WriteFile(s.Root("bin/a.txt"), "old a");
    WriteFile(s.Root("bin/keep.txt"), "old keep");
    s.Waiting("a.txt", "%DEST_ROOT%\\bin\\", "first a");
    s.Waiting("A._TXT", "%DEST_ROOT%\\bin\\", "second a"); // the same target, later in name order
    s.Waiting("keep.txt", "%DEST_ROOT%\\bin\\", "new keep");
    s.Waiting("new.txt", "%DEST_ROOT%\\bin\\", "added");
    s.Apply();
    EXPECT_EQ(ReadFile(s.Root("bin/a.txt")), "second a");
    EXPECT_EQ(ReadFile(s.Root("bin/keep.txt")), "new keep");
    EXPECT_EQ(ReadFile(s.Root("bin/new.txt")), "added");
    // The first change saves "old a" at the top of the backup folder. By the second change that
    // name is taken, so "first a" goes below bin/, and the whole chain of contents can still be
    // restored.
    EXPECT_EQ(ReadFile(s.Backup("a.txt")), "old a");
    EXPECT_EQ(ReadFile(s.Backup("bin/a.txt")), "first a");
    EXPECT_EQ(ReadFile(s.Backup("keep.txt")), "old keep");
    // The updates and backup folders lie inside bin, which is why they are listed. A temporary
    // name left over from staging would show up here as an extra entry.
    EXPECT_EQ(Names(s.Root("bin")), (std::vector<std::string>{"a.txt", "backup", "keep.txt", "new.txt", "updates"}));
    EXPECT_EQ(Names(s.ctx.inputs.UpdatesPath()), std::vector<std::string>{"tnfiles.lst"});

    std::vector<std::string> records;
    // Each record is parsed and formatted again, so the comparison also covers reading the index.
    // The sort makes the check independent of the order in which records were written.
    for (const auto& r : ParseBackupIndex(ReadFile(s.Backup(kBackupIndexName))))
        records.push_back(FormatBackupRecord(r));
    std::sort(records.begin(), records.end());
    // An A line names an added file and has no backup. An R line names the replaced file and then
    // its backup, relative to the backup folder, so a.txt has two R lines with different backups.
    EXPECT_EQ(records, (std::vector<std::string>{"A\tROOT/bin/new.txt", "R\tROOT/bin/a.txt\ta.txt",
                                                 "R\tROOT/bin/a.txt\tbin/a.txt", "R\tROOT/bin/keep.txt\tkeep.txt"}));
}

TEST(ApplyUpdates, TwoRunsInOneSecondKeepBothBackups)
{
    Site s;
    WriteFile(s.Root("bin/a.txt"), "v1");
    s.Waiting("a.txt", "%DEST_ROOT%\\bin\\", "v2");
    s.Apply();
    Site& again = s;
    // Clearing the flag makes the next call behave as a new run that has to choose its own backup
    // folder. The clock of the fixture has not moved, so the name of the first folder is already
    // taken and the second gets "_2".
    again.ctx.backupCreated = false;
    // Without this the manifest would name a.txt twice.
    again.lines.clear();
    again.Waiting("a.txt", "%DEST_ROOT%\\bin\\", "v3");
    again.Apply();
    EXPECT_EQ(ReadFile(s.Root("bin/a.txt")), "v3");
    EXPECT_EQ(ReadFile(s.ctx.inputs.BackupRoot() + "261214_101500/a.txt"), "v1");
    EXPECT_EQ(ReadFile(s.ctx.inputs.BackupRoot() + "261214_101500_2/a.txt"), "v2");
    EXPECT_EQ(again.ctx.backupPath, s.ctx.inputs.BackupRoot() + "261214_101500_2/");
}

// By name version.ini would come between AAA.dll and zeta.dll. Had it been installed there, a run
// that then left zeta.dll out would already have marked the site as current.
TEST(ApplyUpdates, VersionFileComesLastAndOnlyWhenNothingWasLeft)
{
    for (const bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "a file ignored" : "all applied");
        Site s;
        WriteFile(s.Root("bin/version.ini"), "[Version]\r\nBuild=1\r\n");
        WriteFile(s.Root("bin/zeta.dll"), "old zeta");
        s.Waiting("AAA.dll", "%DEST_ROOT%\\bin\\", "a");
        s.Waiting("version.ini", "%DEST_ROOT%\\bin\\", "[Version]\r\nBuild=2\r\n");
        s.Waiting("zeta.dll", "%DEST_ROOT%\\bin\\", "new zeta");
        // Declared outside the branch so that the lock lasts through the run and the checks after
        // it.
        platform::UniqueFd held;
        if (ignore) {
            held = platform::UniqueFd(::open(s.Root("bin/zeta.dll").c_str(), O_RDONLY));
            // A flock lock belongs to the opened file and not to the process, so the run, which
            // opens the file again, meets it although the test runs in the same process. A shared
            // lock is enough for the file to count as in use.
            ASSERT_EQ(::flock(held.Get(), LOCK_SH), 0);
            s.ui.answers = {AbortRetryIgnore::Ignore};
        }
        s.Apply();
        EXPECT_EQ(ReadFile(s.Root("bin/AAA.dll")), "a");
        if (ignore) {
            EXPECT_EQ(ReadFile(s.Root("bin/zeta.dll")), "old zeta");
            // One ignored file holds the version file back. Both stay in the updates folder, so a
            // later run finds them again.
            EXPECT_EQ(ReadFile(s.Root("bin/version.ini")), "[Version]\r\nBuild=1\r\n");
            EXPECT_TRUE(Exists(s.Update("zeta.dll")));
            EXPECT_TRUE(Exists(s.Update("version.ini")));
            ASSERT_EQ(s.ui.boxes.size(), 1u);
            EXPECT_EQ(s.ui.boxes[0].title, "CopyFile Error");
            EXPECT_EQ(s.ui.boxes[0].text, "ZETA.DLL is in-use");
        } else {
            EXPECT_EQ(ReadFile(s.Root("bin/zeta.dll")), "new zeta");
            EXPECT_EQ(ReadFile(s.Root("bin/version.ini")), "[Version]\r\nBuild=2\r\n");
            EXPECT_EQ(ReadFile(s.Backup("version.ini")), "[Version]\r\nBuild=1\r\n");
            // The version file is applied last but keeps the number of its place in name order,
            // hence 2 of 3 in the final status.
            EXPECT_EQ(s.reporter.statuses.back(), "Updating File: VERSION.INI [2/3]");
            EXPECT_EQ(Names(s.ctx.inputs.UpdatesPath()), std::vector<std::string>{"tnfiles.lst"});
        }
    }
}

TEST(ApplyUpdates, InUseQuestionRetryAndAbort)
{
    // Retry: asked again while the file is held, installed once it is free.
    struct ReleasingUi : test::FakeUserInterface {
        platform::UniqueFd* held = nullptr;
        AbortRetryIgnore AskAbortRetryIgnore(const std::string& title, const std::string& text) override
        {
            // The base class is called first so that the question being asked is already counted.
            // The lock is then released during the second question, before its answer reaches the
            // run.
            const auto answer = FakeUserInterface::AskAbortRetryIgnore(title, text);
            if (boxes.size() == 2)
                held->Reset();
            return answer;
        }
    };
    {
        Site s;
        ReleasingUi ui;
        // Takes the place of the fixture's own user interface, so the questions are counted in
        // ui.boxes and not in s.ui.boxes.
        s.ctx.services.ui = &ui;
        WriteFile(s.Root("bin/busy.dll"), "old");
        s.Waiting("busy.dll", "%DEST_ROOT%\\bin\\", "new");
        platform::UniqueFd held(::open(s.Root("bin/busy.dll").c_str(), O_RDONLY));
        ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
        ui.held = &held;
        // The first Retry finds the file still locked and leads to the second question. The second
        // Retry finds it free, so no third answer is needed.
        ui.answers = {AbortRetryIgnore::Retry, AbortRetryIgnore::Retry};
        s.Apply();
        EXPECT_EQ(ui.boxes.size(), 2u);
        EXPECT_EQ(ReadFile(s.Root("bin/busy.dll")), "new");
        EXPECT_EQ(ReadFile(s.Backup("busy.dll")), "old");
    }
    {
        Site s;
        WriteFile(s.Root("bin/busy.dll"), "old");
        s.Waiting("a.dll", "%DEST_ROOT%\\bin\\", "a");
        s.Waiting("busy.dll", "%DEST_ROOT%\\bin\\", "new");
        s.Waiting("c.dll", "%DEST_ROOT%\\bin\\", "c");
        platform::UniqueFd held(::open(s.Root("bin/busy.dll").c_str(), O_RDONLY));
        ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
        s.ui.answers = {AbortRetryIgnore::Abort};
        const auto failure = FailureOf([&] { s.Apply(); });
        EXPECT_EQ(failure.text, "BUSY.DLL in-use.  User aborted");
        EXPECT_EQ(failure.kind, ErrorKind::Cancelled);
        EXPECT_EQ(ReadFile(s.Root("bin/a.dll")), "a"); // installed before stays installed
        EXPECT_EQ(ReadFile(s.Root("bin/busy.dll")), "old");
        // Abort ends the run at busy.dll, so c.dll, which is later in name order, is never
        // reached.
        EXPECT_FALSE(Exists(s.Root("bin/c.dll")));
        EXPECT_TRUE(Exists(s.Update("busy.dll")));
    }
}

TEST(ApplyUpdates, LoginFilesAreRenamedOverTheRunningProgram)
{
    Site s;
    const std::string program = s.Common("qxlogin");
    // A real executable is needed, because the test starts it below. Its bytes are compared with
    // the backup at the end.
    WriteFile(program, ReadFile(std::string(QX_BIN_DIR) + "/qx_test_stub"));
    ::chmod(program.c_str(), 0755);
    SetMtime(program, 1400000000);
    // The login program runs while it is replaced.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::usleep(100000);
    const std::string fresh = kElf + " the new login program";
    s.Waiting("qxlogin", "%DEST_COMMON%\\", fresh);
    s.Waiting("qxlogin.po", "%DEST_ROOT%\\..\\COMMON\\", "catalogue"); // the program folder by any other way
    // Has to be read before the run, because the waiting name is gone afterwards. Finding the same
    // inode at the target is what proves the rename.
    const ino_t newInode = Inode(s.Update("qxlogin"));
    s.Apply();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_EQ(ReadFile(program), fresh);
    EXPECT_EQ(Inode(program), newInode); // renamed, not copied
    EXPECT_EQ(Mode(program) & 0111, 0111u);
    EXPECT_EQ(ReadFile(s.Common("qxlogin.po")), "catalogue");
    EXPECT_EQ(Mtime(s.Backup("qxlogin")), 1400000000);
    EXPECT_EQ(ReadFile(s.Backup("qxlogin")), ReadFile(std::string(QX_BIN_DIR) + "/qx_test_stub"));
    EXPECT_EQ(s.reporter.statuses[1], "Updating Login File: QXLOGIN [1/2]");
    EXPECT_TRUE(s.ui.boxes.empty()); // no in-use question for login files
}

// A login file this user may not write is a permanent refusal: shown, named
// among the run's problems, and the site is still marked current.
TEST(ApplyUpdates, FailedLoginFileMoveIsShownAndNamed)
{
    Site s;
    ::mkdir(s.Common("QXHELP").c_str(), 0755); // a folder where the file should go
    WriteFile(s.Root("bin/version.ini"), "old");
    // The waiting name differs in case from the folder QXHELP, yet it is matched to it. A file
    // cannot be renamed over a folder, so the move fails.
    s.Waiting("qxhelp", "%DEST_COMMON%\\", "help");
    s.Waiting("version.ini", "%DEST_ROOT%\\bin\\", "new");
    s.Apply();
    ASSERT_EQ(s.ui.boxes.size(), 1u);
    EXPECT_EQ(s.ui.boxes[0].text, "Overwrite update file: qxhelp Errorcode=5");
    EXPECT_TRUE(Exists(s.Update("qxhelp")));
    ASSERT_EQ(s.ctx.problems.size(), 1u);
    EXPECT_EQ(s.ctx.problems[0].kind, ProblemKind::Permanent);
    EXPECT_EQ(s.ctx.problems[0].text, "The login file qxhelp could not be replaced: access denied");
    // This differs from an in-use file that the user ignores: a permanent refusal does not hold
    // the version file back, since waiting for another run would not help.
    EXPECT_EQ(ReadFile(s.Root("bin/version.ini")), "new");
}

TEST(ApplyUpdates, AgentExecutableIsHandedOverAsQxsoftNew)
{
    Site s;
    ::mkdir(s.Root("agent").c_str(), 0755);
    WriteFile(s.Root("agent/QXSOFT.EXE"), "running agent");
    s.Waiting("QXSOFT._EXE", "%DEST_ROOT%\\agent\\", kElf);
    s.Apply();
    // The running agent is not touched. The new program is put beside it under another name, so
    // nothing is replaced and no backup copy is made.
    EXPECT_EQ(ReadFile(s.Root("agent/qxsoft.new")), kElf);
    EXPECT_EQ(ReadFile(s.Root("agent/QXSOFT.EXE")), "running agent");
    EXPECT_FALSE(Exists(s.Update("QXSOFT._EXE")));
    EXPECT_EQ(Names(s.ctx.backupPath), std::vector<std::string>{"qxbackup.idx"}); // it records the added file
    EXPECT_EQ(s.reporter.statuses[1], "Copying QXSOFT._EXE to QXSOFT.NEW [1/1]");
}

TEST(ApplyUpdates, ArchivesAreInstalledThenExtracted)
{
    Site s;
    ::mkdir(s.Root("bin/forms").c_str(), 0755);
    WriteFile(s.Root("bin/forms/a.txt"), "old a");
    // A.TXT differs from the existing a.txt only in case and has to replace its content, not
    // create a second file beside it.
    MakeArchive(s.dir / "forms.zip",
                {{"A.TXT", "new a"}, {"sub/", "", ArchiveEntry::Kind::Folder}, {"sub/b.txt", "b"}});
    s.Waiting("Forms._zip", "%DEST_ROOT%\\bin\\forms\\", ReadFile(s.dir / "forms.zip"), true);
    s.Waiting("plain._zip", "%DEST_ROOT%\\bin\\forms\\", ReadFile(s.dir / "forms.zip"), false); // field 14 not "Y"
    s.Apply();
    EXPECT_EQ(ReadFile(s.Root("bin/forms/a.txt")), "new a");
    EXPECT_EQ(ReadFile(s.Root("bin/forms/sub/b.txt")), "b");
    EXPECT_TRUE(Exists(s.Root("bin/forms/FORMS.ZIP")));
    EXPECT_TRUE(Exists(s.Root("bin/forms/PLAIN.ZIP")));
    EXPECT_FALSE(Exists(s.Update("Forms._zip")));
    // The extraction has a count of its own, [1/1], although two files are waiting.
    EXPECT_EQ(s.reporter.statuses[2], "Extracting file..." + s.Root("bin/forms/") + "FORMS.ZIP [1/1]");
    EXPECT_EQ(s.ui.statusHidden, 1);
    EXPECT_FALSE(s.ui.busy);
}

TEST(ApplyUpdates, ArchiveErrorEndsTheRunAndTheArchiveWaitsForTheNext)
{
    Site s;
    // The good entry comes first on purpose: it is extracted before the bad one is met and stays
    // in place. From bin, the second entry would lead two folders up, out of the site.
    MakeArchive(s.dir / "x.zip", {{"ok.txt", "ok"}, {"../../escape.txt", "x"}});
    s.Waiting("X._ZIP", "%DEST_ROOT%\\bin\\", ReadFile(s.dir / "x.zip"), true);
    s.Waiting("Y.DLL", "%DEST_ROOT%\\bin\\", "y");
    const auto failure = FailureOf([&] { s.Apply(); });
    EXPECT_EQ(failure.kind, ErrorKind::Refused);
    // rfind with position 0 looks at the start of the text alone, so a result of 0 means that the
    // message begins with this text.
    EXPECT_EQ(failure.text.rfind("Archive error: ../../escape.txt ", 0), 0u) << failure.text;
    EXPECT_EQ(ReadFile(s.Root("bin/ok.txt")), "ok");
    EXPECT_FALSE(Exists(s.Root("escape.txt")));
    EXPECT_FALSE(Exists(s.dir / "escape.txt"));
    EXPECT_TRUE(Exists(s.Update("X._ZIP")));
    EXPECT_FALSE(Exists(s.Root("bin/Y.DLL")));
    // The busy state is taken back even when the run ends with an exception.
    EXPECT_FALSE(s.ui.busy);
}

TEST(ApplyUpdates, FailuresAndNothingToDo)
{
    {
        Site s;
        // Calls ApplyUpdates directly, since the fixture's Apply would first write the manifest
        // that has to be absent here.
        const auto failure = FailureOf([&] { ApplyUpdates(s.ctx); });
        EXPECT_EQ(failure.text, "Could not locate the file: tnfiles.lst");
        EXPECT_EQ(failure.kind, ErrorKind::FileSystem);
    }
    {
        Site s; // only the manifest: nothing to apply, no status
        s.Listed("a.txt", "%DEST_ROOT%\\bin\\");
        s.Apply();
        EXPECT_TRUE(s.reporter.statuses.empty());
        // The backup folder is not created before there is something to apply, so an idle run
        // leaves no empty folder behind.
        EXPECT_FALSE(Exists(s.ctx.backupPath));
    }
    {
        Site s; // a cancelled run applies nothing
        std::atomic<bool> cancelled{true};
        s.ctx.services.cancelled = &cancelled;
        s.Waiting("a.txt", "%DEST_ROOT%\\bin\\", "a");
        s.Apply();
        EXPECT_FALSE(Exists(s.Root("bin/a.txt")));
        EXPECT_TRUE(s.reporter.statuses.empty());
    }
    {
        Site s; // a destination that cannot be written ends the run with the copy's message
        // A plain file stands where the destination needs a folder, so the folder cannot be
        // created. Only b.txt is affected: a.txt comes before it and stays installed, c.txt comes
        // after it and is not reached.
        WriteFile(s.Root("blocked"), "a file, not a folder");
        s.Waiting("a.txt", "%DEST_ROOT%\\bin\\", "a");
        s.Waiting("b.txt", "%DEST_ROOT%\\blocked\\", "b");
        s.Waiting("c.txt", "%DEST_ROOT%\\bin\\", "c");
        const auto failure = FailureOf([&] { s.Apply(); });
        EXPECT_EQ(failure.text,
                  "CopyFileEx failed. Source=" + s.Update("b.txt") + " Target=" + s.Root("blocked/b.txt") + " Error=3");
        EXPECT_EQ(failure.kind, ErrorKind::FileSystem);
        EXPECT_EQ(failure.winCode, 3);
        EXPECT_EQ(ReadFile(s.Root("bin/a.txt")), "a");
        EXPECT_FALSE(Exists(s.Root("bin/c.txt")));
        EXPECT_TRUE(Exists(s.Update("b.txt")));
    }
    {
        Site s; // the backup folder cannot be created
        // BackupRoot ends with a slash. Without its last character it names the folder itself, and
        // a plain file of that name keeps the folder from being created.
        WriteFile(s.ctx.inputs.BackupRoot().substr(0, s.ctx.inputs.BackupRoot().size() - 1), "a file");
        s.Waiting("a.txt", "%DEST_ROOT%\\bin\\", "a");
        const auto failure = FailureOf([&] { s.Apply(); });
        EXPECT_EQ(failure.text, "Unable to create directory: " + s.ctx.inputs.BackupRoot());
        EXPECT_EQ(failure.kind, ErrorKind::FileSystem);
        // Without a place for the backups nothing is installed, not even a file that would replace
        // nothing.
        EXPECT_FALSE(Exists(s.Root("bin/a.txt")));
    }
}

TEST(ApplyUpdates, UnsafeManifestLineIsNeverApplied)
{
    Site s;
    s.Waiting("a.txt", "%DEST_ROOT%\\bin\\", "a");
    // The two steps up from the site's folder lead outside the site. The line is passed over
    // without an error, and the good line beside it is still applied.
    s.Waiting("evil.txt", "%DEST_ROOT%\\..\\..\\", "evil");
    EXPECT_EQ(ErrorOf([&] { s.Apply(); }), "(no error)");
    EXPECT_EQ(ReadFile(s.Root("bin/a.txt")), "a");
    EXPECT_FALSE(Exists(s.dir / "../evil.txt"));
    EXPECT_TRUE(Exists(s.Update("evil.txt"))); // left where it is, never installed
}

TEST(ApplyUpdates, LinksPlantedAmongTheUpdatesAreNotInstalled)
{
    Site s;
    WriteFile(s.dir / "secret.txt", "not for the site");
    s.Waiting("plain.txt", "%DEST_ROOT%\\bin\\", "x");
    s.Waiting("login.cfg", "%DEST_COMMON%\\", "x");
    // Waiting first creates ordinary files with their manifest lines. Each is then exchanged for a
    // link, so the manifest itself looks quite normal.
    for (const char* name : {"plain.txt", "login.cfg"}) {
        ::unlink(s.Update(name).c_str());
        ASSERT_EQ(::symlink((s.dir / "secret.txt").c_str(), s.Update(name).c_str()), 0);
    }
    // login.cfg comes first by name: its refusal is shown in a box and the run goes on. plain.txt
    // is an ordinary file, and there the same refusal ends the run with an error.
    EXPECT_EQ(ErrorOf([&] { s.Apply(); }).rfind("CopyFileEx failed. Source=" + s.Update("plain.txt"), 0), 0u);
    EXPECT_FALSE(Exists(s.Root("bin/plain.txt")));
    ASSERT_EQ(s.ui.boxes.size(), 1u);
    EXPECT_EQ(s.ui.boxes[0].text, "Overwrite update file: login.cfg Errorcode=5");
    EXPECT_FALSE(Exists(s.Common("login.cfg")));
}

// Code that catches any Error sees a file system error; the Windows number stays with the copy.
TEST(SafeCopyFile, FailuresAreFileSystemErrorsWithTheirWindowsNumber)
{
    TempDir dir;
    WriteFile(dir / "src.bin", "data");
    WriteFile(dir / "there.bin", "old");
    struct Case {
        std::string target;
        // A missing target folder is expected to give 3, a target that already exists 80.
        int winCode;
    } cases[] = {{dir / "nofolder/t.bin", 3}, {dir / "there.bin", 80}};
    for (const auto& c : cases) {
        try {
            SafeCopyFile(dir / "src.bin", c.target, CopyModes::Data, false);
            // Reached only when the copy did not throw, which would otherwise let the test pass
            // without checking anything.
            ADD_FAILURE() << "copied over " << c.target;
        } catch (const Error& e) {
            EXPECT_EQ(e.WinCode(), c.winCode) << c.target;
            EXPECT_EQ(e.Kind(), ErrorKind::FileSystem) << c.target;
            EXPECT_NE(std::string(e.what()).find("Target=" + c.target), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(ReadFile(dir / "there.bin"), "old");
}

// A waiting update on the target's file system is installed as a second name
// of the downloaded file, not a copy; a target that already is that file (a
// run stopped before erasing the waiting name) is left as it is, since a
// rename between two names of one file does nothing and would leave the
// temporary name behind.
TEST(StageWaitingAt, AWaitingFileIsNamedBesideItsTargetNotCopied)
{
    TempDir dir;
    ::mkdir((dir / "updates").c_str(), 0755);
    ::mkdir((dir / "bin").c_str(), 0755);
    WriteFile(dir / "updates/client", kElf);
    ::chmod((dir / "updates/client").c_str(), 0600);
    const platform::Folder updates = platform::Folder::OpenPath(dir / "updates");
    const auto bin = std::make_shared<platform::Folder>(platform::Folder::OpenPath(dir / "bin"));

    StagedFile staged = StageWaitingAt(updates.Get(), "client", bin, "client", "from", "to");
    ASSERT_TRUE(staged.Staged());
    // Commit returns 0 on success. It gives the file its final name but leaves the waiting name in
    // place, which is what the second staging below relies on.
    ASSERT_EQ(staged.Commit(), 0);
    EXPECT_EQ(Inode(dir / "bin/client"), Inode(dir / "updates/client"));
    // The mode comes from the content and the umask, not from the 0600 of the waiting file: with a
    // umask of 022 it is 0755, with 027 it is 0750.
    EXPECT_EQ(Mode(dir / "bin/client") & 0777, 0755 & ~CurrentUmask()) << "a program by its content";

    StagedFile again = StageWaitingAt(updates.Get(), "client", bin, "client", "from", "to");
    EXPECT_FALSE(again.Staged());
    EXPECT_EQ(Names(dir / "bin"), (std::vector<std::string>{"client"}));

    ASSERT_EQ(::symlink((dir / "updates/client").c_str(), (dir / "updates/planted").c_str()), 0);
    const test::Failure planted =
        FailureOf([&] { StageWaitingAt(updates.Get(), "planted", bin, "planted", "from", "to"); });
    EXPECT_EQ(planted.kind, ErrorKind::FileSystem) << planted.text;
    EXPECT_EQ(planted.winCode, 5) << planted.text; // access denied: a link is never installed
    EXPECT_EQ(Names(dir / "bin"), (std::vector<std::string>{"client"}));
}

// Only a file that nobody else can change or reach by another name becomes the
// installed file; any other waiting file is copied, so the installed one is
// the run's own.
TEST(StageWaitingAt, AFileNotPlainlyTheRunsOwnIsCopied)
{
    const struct {
        const char* what;
        mode_t mode;
        bool secondName;
    } cases[] = {{"another name elsewhere", 0644, true},
                 {"others may write it", 0666, false},
                 {"the group may write it", 0664, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ::mkdir((dir / "updates").c_str(), 0755);
        ::mkdir((dir / "bin").c_str(), 0755);
        // The mode is set by chmod after writing, because the umask would take bits such as group
        // write away from a newly created file.
        WriteFile(dir / "updates/a.dat", "data");
        ::chmod((dir / "updates/a.dat").c_str(), c.mode);
        if (c.secondName) {
            ASSERT_EQ(::link((dir / "updates/a.dat").c_str(), (dir / "elsewhere").c_str()), 0);
        }
        const platform::Folder updates = platform::Folder::OpenPath(dir / "updates");
        const auto bin = std::make_shared<platform::Folder>(platform::Folder::OpenPath(dir / "bin"));
        StagedFile staged = StageWaitingAt(updates.Get(), "a.dat", bin, "a.dat", "from", "to");
        ASSERT_TRUE(staged.Staged());
        ASSERT_EQ(staged.Commit(), 0);
        EXPECT_EQ(ReadFile(dir / "bin/a.dat"), "data");
        // A different inode proves the copy. Had the file been linked, whoever holds the other
        // name or the write permission could still change the installed file.
        EXPECT_NE(Inode(dir / "bin/a.dat"), Inode(dir / "updates/a.dat"));
        // The write bits for group and others must not be carried over from the waiting file: 0666
        // and 0664 both have to lose them.
        EXPECT_EQ(Mode(dir / "bin/a.dat") & 022, 0u);
    }
}

TEST(StageWaitingAt, OnAnotherFileSystemTheWaitingFileIsCopied)
{
    TempDir dir;
    struct stat here {
    }, shm{};
    // A hard link cannot cross file systems, so the copy is forced only when the two device
    // numbers differ. Otherwise the test would check nothing and is skipped.
    if (::stat(dir.Path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    // mkdtemp writes the final name over the X characters, so this has to be an array that can be
    // changed. The folder lies outside the temporary one and is removed by hand at the end.
    char other[] = "/dev/shm/qxstage-XXXXXX";
    ASSERT_NE(::mkdtemp(other), nullptr);
    ::mkdir((dir / "updates").c_str(), 0755);
    WriteFile(dir / "updates/a.dat", "data");
    const platform::Folder updates = platform::Folder::OpenPath(dir / "updates");
    const auto target = std::make_shared<platform::Folder>(platform::Folder::OpenPath(other));
    StagedFile staged = StageWaitingAt(updates.Get(), "a.dat", target, "a.dat", "from", "to");
    ASSERT_TRUE(staged.Staged());
    EXPECT_EQ(staged.Commit(), 0);
    EXPECT_EQ(ReadFile(std::string(other) + "/a.dat"), "data");
    // The waiting file is still there after a copy too; staging and committing do not erase it.
    EXPECT_EQ(ReadFile(dir / "updates/a.dat"), "data");
    ::unlink((std::string(other) + "/a.dat").c_str());
    ::rmdir(other);
}
