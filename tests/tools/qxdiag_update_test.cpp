// qxdiag update and compare against the test host, on real folders.
#include "common/fileops.h"
#include "platform/file_io.h"
#include "platform/folder.h"
#include "support/qxdiag_fixture.h"
#include "support/site_fixture.h"
#include "support/test_support.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using qx::test::Exists;
using qx::test::ReadFile;
using qx::test::WriteFile;

using qx::test::DosStamp;
using Result = qx::test::QxdiagResult;

// Adds the request list to the shared fixture. Tests publish a manifest and its files with
// Publish(), update with Run() and then read the site folders. UpdateGets() keeps each path whole,
// with its trailing question mark, so the expected lists show it too.
class QxdiagUpdateTest : public qx::test::QxdiagTest {
protected:
    std::vector<std::string> UpdateGets() const
    {
        std::vector<std::string> paths;
        for (const auto& r : Gets())
            paths.push_back(r.path);
        return paths;
    }
};

// Two stamps in DOS format. kV2 is the later one, so a file published with it counts as changed on
// a site that has kV1.
const std::int32_t kV1 = DosStamp(2024, 1, 10, 9, 0, 0);
const std::int32_t kV2 = DosStamp(2024, 2, 20, 9, 0, 0);

TEST_F(QxdiagUpdateTest, FromEmptyToAVersionAndToTheNext)
{
    const std::string client = "\x7f"
                               "ELF client v1";
    // Each entry gives name, destination, content and, if present, its own stamp; the others take
    // the stamp passed last. DEST_ROOT stands for the site folder and DEST_COMMON for the common
    // folder.
    Publish("100",
            {{"qxclient", "%DEST_ROOT%\\bin\\", client},
             {"a.dat", "%DEST_ROOT%\\bin\\forms\\", "form v1"},
             {"qxlogin.cfg", "%DEST_COMMON%\\", "login v1"},
             {"version.ini", "%DEST_ROOT%\\bin\\", "[Version]\r\nBuild=100\r\n"}},
            kV1);
    Result r = Run("update", "100");
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Downloading files list from " + host->BaseURL() + "/updates/5.60/100/\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Downloading 4 file(s)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nSoftware installation complete\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Transferred"), std::string::npos); // not a terminal: no progress line
    EXPECT_EQ(ReadFile(site + "bin/qxclient"), client);
    EXPECT_EQ(ReadFile(site + "bin/forms/a.dat"), "form v1");
    EXPECT_EQ(ReadFile(common + "qxlogin.cfg"), "login v1");
    EXPECT_EQ(ReadFile(site + "bin/version.ini"), "[Version]\r\nBuild=100\r\n");
    // The installed file gets the stamp from the manifest, not the time of the install; the later
    // runs rely on it to leave unchanged files alone.
    EXPECT_EQ(qx::FileDateStamp(site + "bin/forms/a.dat"), kV1);
    struct stat st {};
    ASSERT_EQ(::stat((site + "bin/qxclient").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);

    // The next build changes one file: it alone comes, and the old copy is kept.
    Publish("101",
            {{"qxclient", "%DEST_ROOT%\\bin\\", client},
             {"a.dat", "%DEST_ROOT%\\bin\\forms\\", "form v2", kV2},
             {"qxlogin.cfg", "%DEST_COMMON%\\", "login v1"},
             {"version.ini", "%DEST_ROOT%\\bin\\", "[Version]\r\nBuild=101\r\n", kV2}},
            kV1);
    host->ClearRequests();
    r = Run("update", "101");
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    // qxclient and qxlogin.cfg keep their stamp and content, so neither is asked for. The order
    // counts as well: the manifest comes first.
    EXPECT_EQ(UpdateGets(), (std::vector<std::string>{"/updates/5.60/101/tnfiles.lst?", "/updates/5.60/101/a.dat?",
                                                      "/updates/5.60/101/version.ini?"}));
    EXPECT_EQ(ReadFile(site + "bin/forms/a.dat"), "form v2");
    EXPECT_EQ(ReadFile(site + "bin/version.ini"), "[Version]\r\nBuild=101\r\n");
    const auto backups = qx::platform::Folder::OpenPath(site + "bin/backup").List();
    std::vector<std::string> kept; // run folders "YYMMDD_HHNNSS[_n]" holding the replaced file
    // A run folder's name has at least 13 characters, as in 240220_090000. The kind check passes
    // over plain files that live here too, such as qxlastrun.ini.
    for (const auto& e : backups)
        if (e.kind == qx::platform::EntryKind::Folder && e.name.size() >= 13 &&
            qx::test::Exists(site + "bin/backup/" + e.name + "/a.dat"))
            kept.push_back(ReadFile(site + "bin/backup/" + e.name + "/a.dat"));
    // Exactly one run folder holds a.dat, because the first install had nothing to replace.
    EXPECT_EQ(kept, std::vector<std::string>{"form v1"});

    // Nothing left to do: only the list is fetched.
    host->ClearRequests();
    r = Run("update", "101");
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(UpdateGets(), std::vector<std::string>{"/updates/5.60/101/tnfiles.lst?"});
}

TEST_F(QxdiagUpdateTest, CompareListsTheSelectionAndChangesNothing)
{
    Publish("100", {{"a.dat", "%DEST_ROOT%\\bin\\", "aaa"}, {"b.dat", "%DEST_ROOT%\\bin\\", "bbb"}}, kV1);
    ASSERT_EQ(Run("update", "100").exitCode, 0);
    // b.dat keeps its stamp and grows from three bytes to four, so its size gives it away; c.dat
    // is new.
    Publish("101",
            {{"a.dat", "%DEST_ROOT%\\bin\\", "aaa"},
             {"b.dat", "%DEST_ROOT%\\bin\\", "bbbb"},
             {"c.dat", "%DEST_ROOT%\\bin\\new\\", "c"}},
            kV1);
    // A file whose stamp is off by whole hours from the host's UTC stamp is reported, not restamped.
    {
        const std::string folder = dir / "scenario/updates/5.60/101/";
        std::string manifest = ReadFile(folder + "tnfiles.lst");
        // The first match is the line of a.dat. The hour of a DOS stamp starts at bit 11, so
        // adding 5 << 11, or 10240, moves 09:00 to 14:00 and leaves the date alone.
        manifest.replace(manifest.find(";;;0;N\r\n"), 8, ";;;" + std::to_string(kV1 + (5 << 11)) + ";N\r\n");
        WriteFile(folder + "tnfiles.lst", manifest);
    }
    // Taken after the site is set up and before compare runs, so the equality at the end covers
    // compare alone.
    const auto before = qx::test::SnapshotTree(dir / "inst");
    const Result r = Run("compare", "101");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string lines = ReadFile(dir / "scenario/updates/5.60/101/tnfiles.lst");
    // Cuts one manifest line from its name up to its CRLF; compare is expected to print it
    // unchanged.
    const std::string lineB =
        lines.substr(lines.find("b.dat"), lines.find("\r\n", lines.find("b.dat")) - lines.find("b.dat"));
    const std::string lineC =
        lines.substr(lines.find("c.dat"), lines.find("\r\n", lines.find("c.dat")) - lines.find("c.dat"));
    // The number in front is not the line in the manifest: b.dat stands second there and is
    // printed with 1. a.dat is not selected and gets the separate note about its stamp instead.
    EXPECT_NE(r.out.find("1 " + lineB + "\n2 " + lineC + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(site + "bin/a.dat: stamp shifted by whole hours"), std::string::npos) << r.out;
    const std::string last = "\n2 of 3 entries selected\n";
    // The size is tested first, or the subtraction would wrap around for short output.
    EXPECT_TRUE(r.out.size() >= last.size() && r.out.substr(r.out.size() - last.size()) == last) << r.out;
    EXPECT_EQ(qx::test::SnapshotTree(dir / "inst"), before);
}

TEST_F(QxdiagUpdateTest, OddManifestLineIsSkippedAndTheExitCodeSaysSo)
{
    // The destination of b.dat leads from inst/Serialno_77 two folders up to dir, outside the
    // site. This is why the test looks for b.dat in dir at the end.
    Publish("100",
            {{"a.dat", "%DEST_ROOT%\\bin\\", "a"},
             {"b.dat", "%DEST_ROOT%\\..\\..\\", "b"},
             {"version.ini", "%DEST_ROOT%\\bin\\", "v100"}},
            kV1);
    const Result r = Run("update", "100");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Line 2 of the update list was skipped: b.dat;"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Software installation finished with 1 problem: Line 2"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Software installation complete"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(site + "bin/a.dat"), "a");
    EXPECT_EQ(ReadFile(site + "bin/version.ini"), "v100"); // a permanent refusal holds nothing back
    EXPECT_FALSE(qx::test::Exists(dir / "b.dat"));
    // compare meets the same odd line and still exits with 0, so the line counts as a problem only
    // for an update.
    EXPECT_EQ(Run("compare", "100").exitCode, 0);
}

TEST_F(QxdiagUpdateTest, FileInUseIsIgnoredAndSaid)
{
    Publish("100", {{"a.dat", "%DEST_ROOT%\\bin\\", "a1"}, {"version.ini", "%DEST_ROOT%\\bin\\", "v100"}}, kV1);
    ASSERT_EQ(Run("update", "100").exitCode, 0);
    Publish("101", {{"a.dat", "%DEST_ROOT%\\bin\\", "a2-"}, {"version.ini", "%DEST_ROOT%\\bin\\", "v101"}}, kV2);
    // The lock lasts as long as holder, so holder has to outlive the run. O_CLOEXEC keeps the
    // descriptor out of the child, which opens the file anew and therefore meets the lock.
    qx::platform::UniqueFd holder(::open((site + "bin/a.dat").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
    const Result r = Run("update", "101");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.out.find("answered Ignore"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Software installation finished with 1 problem: A.DAT was in use and waits for the next "
                         "run\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadFile(site + "bin/a.dat"), "a1");
    EXPECT_EQ(ReadFile(site + "bin/version.ini"), "v100"); // not marked current while a file waits
    // The new content is kept in the waiting folder, ready for the next run.
    EXPECT_EQ(ReadFile(site + "bin/updates/a.dat"), "a2-");
}

// As a user types them: a site folder relative to the current folder, and the
// full address of the update's files instead of the base address.
TEST_F(QxdiagUpdateTest, RelativeSiteFolderAndFullUpdateAddress)
{
    Publish("100", {{"a.dat", "%DEST_ROOT%\\bin\\", "a1"}, {"b.dat", "%DEST_COMMON%\\", "b1"}}, kV1);
    // The two forms differ only in the final slash. On the second pass the files are already in
    // place, so just the first request, for the manifest, is checked. Adding /updates/5.60/100 to
    // an address that has it already would show there as a doubled path.
    for (const std::string& url : {host->BaseURL() + "/updates/5.60/100/", host->BaseURL() + "/updates/5.60/100"}) {
        SCOPED_TRACE(url);
        host->ClearRequests();
        // The cd makes inst the current folder: Serialno_77 and ./COMMON/ resolve there, and
        // ../deployment.ini is the file in dir.
        std::string cmd = "cd '" + dir / "inst" + "' && '" + std::string(QX_BIN_DIR) +
                          "/qxdiag' --deployment ../deployment.ini update --url '" + url +
                          "' --version 5.60 --build 100 --root Serialno_77 --common ./COMMON/ >'" + dir / "stdout.txt" +
                          "' 2>'" + dir / "stderr.txt" + "' </dev/null";
        const int status = std::system(cmd.c_str());
        ASSERT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << ReadFile(dir / "stderr.txt");
        EXPECT_EQ(ReadFile(site + "bin/a.dat"), "a1");
        EXPECT_EQ(ReadFile(common + "b.dat"), "b1");
        ASSERT_FALSE(UpdateGets().empty());
        EXPECT_EQ(UpdateGets().front(), "/updates/5.60/100/tnfiles.lst?");
    }
}

TEST_F(QxdiagUpdateTest, AnUpdateKilledDuringALargeDownloadResumesIt)
{
    // 16 MiB, large enough for the kill to land inside the file. The pattern shifts every 1024
    // bytes, so a body joined at the wrong offset is likely to differ.
    std::string big(16 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + (i >> 10));
    Publish("100", {{"big.bin", "%DEST_ROOT%\\bin\\", big}, {"version.ini", "%DEST_ROOT%\\bin\\", "v100"}}, kV1);
    // Killed (as kill -9 would) a few hundred blocks into the large file.
    EXPECT_EQ(Update("100", 300).signal, SIGKILL);
    ASSERT_FALSE(Exists(site + "bin/big.bin"));
    // The killed run shows as interrupted, with what it had begun, not as the run before it.
    {
        const Result r = Qxdiag({"status", "--root", site, "--common", common});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string& status = r.out;
        EXPECT_NE(status.find("Last run: update to version 5.60 build 100, started "), std::string::npos) << status;
        EXPECT_NE(status.find(": Interrupted"), std::string::npos) << status;
        EXPECT_NE(status.find("Partial downloads: 1 file(s)"), std::string::npos) << status;
        EXPECT_NE(status.find("  big.bin\n"), std::string::npos) << status;
        EXPECT_EQ(status.find(": OK"), std::string::npos) << status;
    }
    // The counter runs on over both runs, so this value is taken off later to get the second run's
    // share.
    const std::int64_t first = host->UpdateBytesServed("5.60/100/big.bin");
    ASSERT_GT(first, 0);
    ASSERT_LT(first, static_cast<std::int64_t>(big.size()));
    // What the killed run had on disk; the host may have sent more that was still on its way.
    const auto kept = static_cast<std::int64_t>(ReadFile(site + "bin/updates/.big.bin.partial").size());
    ASSERT_GT(kept, 0);
    const Result r = Run("update", "100");
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(ReadFile(site + "bin/big.bin"), big);
    const std::int64_t second = host->UpdateBytesServed("5.60/100/big.bin") - first;
    // Half of what was kept is slack. With 4 MiB kept, the second run must stay below 14 MiB,
    // whereas a fresh start would send all 16.
    EXPECT_LT(second, static_cast<std::int64_t>(big.size()) - kept / 2) << "the second run started over";
    EXPECT_FALSE(Exists(site + "bin/updates/.big.bin.partial"));

    // A partial body the next build no longer lists goes once that run has all its files.
    WriteFile(site + "bin/updates/.gone.bin.partial", "part");
    // The .info file belongs to the partial body, and both must vanish together. Build 101 does
    // not list gone.bin.
    WriteFile(site + "bin/updates/.gone.bin.partial.info", "size=9\n");
    Publish("101", {{"version.ini", "%DEST_ROOT%\\bin\\", "v101"}}, kV2);
    ASSERT_EQ(Run("update", "101").exitCode, 0);
    EXPECT_FALSE(Exists(site + "bin/updates/.gone.bin.partial"));
    EXPECT_FALSE(Exists(site + "bin/updates/.gone.bin.partial.info"));
}

TEST_F(QxdiagUpdateTest, WrongArgumentsShowTheUsage)
{
    // An update without version, build and folders is a usage error, told by exit code 2 and not
    // 1.
    std::string cmd = "'" + std::string(QX_BIN_DIR) + "/qxdiag' update --url x >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
}

} // namespace

namespace {

TEST_F(QxdiagUpdateTest, AsRootOnASiteOfAnotherUserPlantedLinksStopTheRunAndItConvergesOnceRemoved)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the rule is about root updating a folder that another user owns";
    constexpr uid_t kSiteUser = 65534;
    ::chmod(dir.Path().c_str(), 0755);
    ::chmod((dir / "inst").c_str(), 0755);
    // Root's site root (root refuses a site another user owns); bin/ is the user's.
    ASSERT_EQ(::chown((site + "bin/").c_str(), kSiteUser, kSiteUser), 0);
    const std::string outside = dir / "root-only/";
    ::mkdir(outside.c_str(), 0700);
    WriteFile(outside + "a.dat", "root's own a.dat");
    WriteFile(outside + "secret", "ROOT ONLY");
    // Compared after each refusal and at the end: a write that followed one of the links would
    // land in this folder.
    const auto before = qx::test::SnapshotTree(outside);
    Publish("100", {{"a.dat", "%DEST_ROOT%\\bin\\", "a v1"}, {"version.ini", "%DEST_ROOT%\\bin\\", "v100"}}, kV1);
    for (const char* planted : {"bin/updates", "bin/backup"}) {
        SCOPED_TRACE(planted);
        const std::string link = site + planted;
        ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
        // lchown changes the link itself; chown would follow it and give the folder outside to the
        // other user.
        ASSERT_EQ(::lchown(link.c_str(), kSiteUser, kSiteUser), 0);
        const Result r = Run("update", "100");
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_NE(r.err.find(link + " is a link"), std::string::npos) << r.err;
        EXPECT_EQ(qx::test::SnapshotTree(outside), before);
        EXPECT_FALSE(qx::test::Exists(site + "bin/a.dat"));
        // The link goes before the next round, so each pass meets a single planted link.
        ASSERT_EQ(::unlink(link.c_str()), 0);
    }
    // Without links, bin/ being the user's still stops root: one owner per tree.
    Result r = Run("update", "100");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find(site + "bin/ belongs to "), std::string::npos) << r.err;
    EXPECT_FALSE(qx::test::Exists(site + "bin/a.dat"));
    // With bin/ back in root's hands neither rule applies any more, and the same release installs.
    ASSERT_EQ(::chown((site + "bin/").c_str(), 0, 0), 0);
    r = Run("update", "100");
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(ReadFile(site + "bin/a.dat"), "a v1");
    EXPECT_EQ(ReadFile(site + "bin/version.ini"), "v100");
    EXPECT_EQ(qx::test::SnapshotTree(outside), before);
}

// A link found once the run has begun (a destination folder) ends the run, and
// its record says it failed and why rather than "running" for ever.
TEST_F(QxdiagUpdateTest, ALinkFoundDuringTheRunEndsItsRecordAsFailed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the link is another user's";
    constexpr uid_t kSiteUser = 65534;
    ::chmod(dir.Path().c_str(), 0755);
    ::chmod((dir / "inst").c_str(), 0755);
    const std::string outside = dir / "root-only/";
    ::mkdir(outside.c_str(), 0700);
    // bin/forms is a destination of the release, so the link comes to light only when that file's
    // turn comes, after the run record was started.
    const std::string link = site + "bin/forms";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kSiteUser, kSiteUser), 0);
    Publish("100", {{"f.dat", "%DEST_ROOT%\\bin\\forms\\", "form"}, {"version.ini", "%DEST_ROOT%\\bin\\", "v100"}},
            kV1);
    const Result r = Run("update", "100");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.err.find(link + " is a link"), std::string::npos) << r.err;
    EXPECT_FALSE(qx::test::Exists(outside + "f.dat"));
    // The record lies in bin/backup and must have been closed with the outcome and the same reason
    // that went to standard error.
    const std::string record = ReadFile(site + "bin/backup/qxlastrun.ini");
    EXPECT_NE(record.find("Outcome=Failed"), std::string::npos) << record;
    EXPECT_NE(record.find(link + " is a link"), std::string::npos) << record;
}

} // namespace

namespace {

// What waits in bin/updates is installed as it stands, so nobody but the
// site's user may be able to put a file there: a bin/ or bin/updates/ that
// others can write stops the run before anything is downloaded or installed,
// naming the folder and the chmod that makes it safe.
TEST_F(QxdiagUpdateTest, AnUpdatesFolderOthersCanWriteStopsTheRun)
{
    Publish("100", {{"a.dat", "%DEST_ROOT%\\bin\\", "a1"}}, DosStamp(2024, 1, 10, 9, 0, 0));
    // Nothing is made in such a bin/ either: no bin/updates appears in it.
    qx::MakeFolder(site + "bin/");
    ::chmod((site + "bin/").c_str(), 0777);
    // With mode 0777 on bin/ the run is refused before bin/updates is made. This is tested apart
    // from the loop because the loop needs that folder to exist.
    const Result refused = Run("update", "100");
    EXPECT_EQ(refused.exitCode, 1) << refused.out;
    EXPECT_NE(refused.err.find("chmod go-w"), std::string::npos) << refused.err;
    EXPECT_FALSE(Exists(site + "bin/updates"));
    ::chmod((site + "bin/").c_str(), 0755);
    qx::MakeFolder(site + "bin/updates/");
    // 0777 lets everyone write, 0775 on bin/ adds the group alone. 01777 has the sticky bit, which
    // stops others from deleting files but not from adding them, so it is refused too.
    const struct {
        std::string folder;
        mode_t mode;
    } cases[] = {{site + "bin/updates/", 0777}, {site + "bin/updates/", 01777}, {site + "bin/", 0775}};
    for (const auto& c : cases) {
        // The trace shows the mode in decimal: 0777 appears as 511, 01777 as 1023 and 0775 as 509.
        SCOPED_TRACE(c.folder + " " + std::to_string(c.mode));
        ::chmod(c.folder.c_str(), c.mode);
        const Result r = Run("update", "100");
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_NE(r.err.find("chmod go-w"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.folder), std::string::npos) << r.err;
        EXPECT_FALSE(Exists(site + "bin/a.dat"));
        ::chmod(c.folder.c_str(), 0755);
    }
    // Each pass set its folder back to 0755, so this run shows that the mode alone caused the
    // refusals.
    const Result r = Run("update", "100");
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(ReadFile(site + "bin/a.dat"), "a1");
}

} // namespace
