// qxdiag update killed with SIGKILL at every step that changes files, then run
// again: the site must end at the host's version with nothing lost.
#include "../update/archive_maker.h"
#include "common/fileops.h"
#include "support/host_fixture.h"
#include "support/site_fixture.h"
#include "support/test_support.h"
#include "update/fetch/release_signature.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using qx::test::ReadFile;
using qx::test::WriteFile;

using qx::test::DosStamp;

// The second release is stamped 41 days after the first, so each file in it, even one with
// unchanged content, carries a newer time in the manifest.
const std::int32_t kV1 = DosStamp(2024, 1, 10, 9, 0, 0);
const std::int32_t kV2 = DosStamp(2024, 2, 20, 9, 0, 0);

// One manifest entry: content is written to the host under name, dest is the target folder with
// backslashes and a %DEST_...% placeholder, and archive sets the last flag of the manifest line.
struct Published {
    std::string name, dest, content;
    bool archive = false;
};

// The parameter chooses the mode: false runs against unsigned releases, true against signed ones,
// with the same steps and the same expected result.
class CrashTest : public qx::test::HostTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        StartHost("");
        // These paths end in a slash because the test appends to them directly, as in site +
        // "bin/". Site and common folder both lie under inst, so one copy or one listing of inst
        // covers everything an update may touch.
        inst = dir / "inst/";
        site = inst + "Serialno_77/";
        common = inst + "COMMON/";
        qx::MakeFolder(site + "bin/");
        qx::MakeFolder(common);
        std::string ini = "[Deployment]\n";
        for (const char* key : {"ApplicationToken", "ScrambleKey", "FileCipherKey", "ServiceUser", "ServicePassword",
                                "HostCodePage", "CABundle"})
            ini += std::string(key) + "=" + settings.Get(key) + "\n";
        // Signed: the site pins a key and every release is signed with it.
        if (GetParam()) {
            // The pinned key and the file that Publish signs with come from the same pair; keyFile
            // is set only here, and its being empty is what marks the unsigned mode.
            ini += "UpdateKeys=" + qx::update::GenerateKeyPair(dir / "release-key").Text() + "\n";
            keyFile = dir / "release-key";
        }
        WriteFile(dir / "deployment.ini", ini);
    }

    void Publish(const std::string& build, const std::vector<Published>& files, std::int32_t stamp)
    {
        const std::string folder = dir / ("scenario/updates/5.60/" + build + "/");
        qx::MakeFolder(folder);
        std::string manifest;
        for (const auto& f : files) {
            WriteFile(folder + f.name, f.content);
            // For a.dat with content "form v1" this gives the name, the folder, the stamp and then
            // size 7, ending in N as it is no archive. The size is taken from the content, so it
            // agrees with the file just written.
            manifest += f.name + ";" + f.dest + ";" + std::to_string(stamp) + ";" + std::to_string(f.content.size()) +
                        ";N;N;Y;N;N;Y;;;0;" + (f.archive ? "Y" : "N") + "\r\n";
        }
        WriteFile(folder + "tnfiles.lst", manifest);
        if (keyFile.empty())
            return;
        qx::update::ReleaseList list;
        list.version = "5.60";
        list.build = build;
        // Incremented before use, so the list for build 101 carries a higher number than the one
        // for build 100.
        list.published = ++published;
        // The hash covers the exact bytes written to tnfiles.lst, CRLF line ends included, so the
        // manifest must be complete before this point.
        list.listSha256 = qx::update::Sha256Hex(manifest);
        for (const auto& f : files)
            list.files.push_back(
                {f.name, static_cast<std::int64_t>(f.content.size()), qx::update::Sha256Hex(f.content)});
        const std::string body = qx::update::FormatReleaseBody(list);
        // The signature is made over the body alone and follows it in the same file; changing the
        // body after this call would break the match.
        WriteFile(folder + "tnfiles.sig", body + qx::update::SignatureLine(body, keyFile));
    }

    // Runs the command; the wait status.
    int Update(const std::string& build, long killAfter = 0)
    {
        // exec: the shell becomes qxdiag, so its death by signal is what system() reports.
        std::string cmd = "exec env ";
        // The variable is set only for a run that is to be killed; with the default of 0 the
        // update runs to its end.
        if (killAfter > 0)
            cmd += "QXDIAG_KILL_AFTER_FILE_STEPS=" + std::to_string(killAfter) + " ";
        // The output file is overwritten by each run, so a failure message shows the last run
        // only. Paths are in single quotes, and stdin is empty so that nothing can wait for input.
        cmd += "'" + std::string(QX_BIN_DIR) + "/qxdiag' --deployment '" + dir / "deployment.ini" + "' update --url '" +
               host->BaseURL() + "/updates' --version 5.60 --build " + build + " --root '" + site + "' --common '" +
               common + "' >'" + dir / "out.txt" + "' 2>&1 </dev/null";
        return std::system(cmd.c_str());
    }

    // Puts the whole installation back to a saved state, so that what one kill point left behind
    // cannot influence the next.
    void Restore(const std::string& from)
    {
        // The old tree must go first: copying over it would leave files added by the last run, and
        // fs::copy reports an error for files that already exist.
        fs::remove_all(inst);
        fs::copy(from, inst, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    std::string inst, site, common;
    std::string keyFile;
    std::int64_t published = 1765000000000;
};

TEST_P(CrashTest, KilledAtEveryFileStepThenRunAgainConverges)
{
    // Split in two literals because a hex escape takes every hex digit that follows: in one
    // literal the E would be read as part of the number.
    const std::string elf = "\x7f"
                            "ELF";
    std::string zip1, zip2;
    qx::test::MakeArchive(dir / "f1.zip", {{"help/", "", qx::test::ArchiveEntry::Kind::Folder},
                                           {"help/index.htm", "help v1"},
                                           {"letter.dot", "letter v1"}});
    qx::test::MakeArchive(dir / "f2.zip", {{"help/", "", qx::test::ArchiveEntry::Kind::Folder},
                                           {"help/index.htm", "help v2"},
                                           {"help/new.htm", "new page"},
                                           {"letter.dot", "letter v2"}});
    zip1 = ReadFile(dir / "f1.zip");
    zip2 = ReadFile(dir / "f2.zip");
    // The first build covers the cases that the second one replaces: plain files, two files that
    // both end up as CONFIG.XML in different folders, one in the common folder, and an archive.
    Publish("100",
            {{"qxclient", "%DEST_ROOT%\\bin\\", elf + " client v1"},
             {"a.dat", "%DEST_ROOT%\\bin\\forms\\", "form v1"},
             {"CONFIG.XML", "%DEST_ROOT%\\bin\\", "bin config v1"},
             {"CONFIG._XML", "%DEST_ROOT%\\bin\\forms\\", "forms config v1"},
             {"qxlogin.cfg", "%DEST_COMMON%\\", "login v1"},
             {"FORMS._ZIP", "%DEST_ROOT%\\bin\\forms\\", zip1, true},
             {"same.txt", "%DEST_ROOT%\\bin\\", "unchanged"},
             {"zz.dat", "%DEST_ROOT%\\bin\\", "zz v1"}, // applied after version.ini in name order
             {"version.ini", "%DEST_ROOT%\\bin\\", "[Version]\r\nBuild=100\r\n"}},
            kV1);
    // The starting state is installed by the command itself, not written by hand, so it includes
    // whatever the command keeps for its next run.
    ASSERT_EQ(Update("100"), 0) << ReadFile(dir / "out.txt");
    // What the site holds besides: a file of its own, a stray download, an expired backup.
    WriteFile(site + "bin/local.ini", "the site's own");
    WriteFile(site + "bin/updates/stray.bin", "not in any manifest");
    qx::MakeFolder(site + "bin/backup/200101_000000/");
    WriteFile(site + "bin/backup/200101_000000/ancient.dll", "ancient");
    // The snapshot lies outside inst, since Restore deletes inst before copying back. It is taken
    // after the extra files are written, so each round starts with them too.
    const std::string base = dir / "base";
    fs::copy(inst, base, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    // Only the contents are looked up later; the keys are labels for messages, which is why the
    // second CONFIG.XML has a suffix to stay distinct in the map. same.txt is left out because its
    // content does not change.
    const std::map<std::string, std::string> replaced = {{"qxclient", elf + " client v1"},
                                                         {"a.dat", "form v1"},
                                                         {"CONFIG.XML", "bin config v1"},
                                                         {"CONFIG.XML#forms", "forms config v1"},
                                                         {"qxlogin.cfg", "login v1"},
                                                         {"FORMS.ZIP", zip1},
                                                         {"zz.dat", "zz v1"},
                                                         {"version.ini", "[Version]\r\nBuild=100\r\n"}};
    // QXSOFT._EXE and new.txt are new in this build, so they have no old version to look for among
    // the backups.
    Publish("101",
            {{"qxclient", "%DEST_ROOT%\\bin\\", elf + " client v2"},
             {"a.dat", "%DEST_ROOT%\\bin\\forms\\", "form v2"},
             {"CONFIG.XML", "%DEST_ROOT%\\bin\\", "bin config v2"},
             {"CONFIG._XML", "%DEST_ROOT%\\bin\\forms\\", "forms config v2"},
             {"qxlogin.cfg", "%DEST_COMMON%\\", "login v2"},
             {"FORMS._ZIP", "%DEST_ROOT%\\bin\\forms\\", zip2, true},
             {"QXSOFT._EXE", "%DEST_ROOT%\\bin\\", elf + " agent v2"},
             {"new.txt", "%DEST_ROOT%\\bin\\new\\", "new v2"},
             {"same.txt", "%DEST_ROOT%\\bin\\", "unchanged"},
             {"zz.dat", "%DEST_ROOT%\\bin\\", "zz v2"},
             {"version.ini", "%DEST_ROOT%\\bin\\", "[Version]\r\nBuild=101\r\n"}},
            kV2);
    // Paths are relative to inst. The names differ from the manifest where the update renames:
    // FORMS._ZIP ends as FORMS.ZIP with its entries unpacked beside it, and QXSOFT._EXE as
    // qxsoft.new. The last two entries are the site's own and must survive.
    const std::map<std::string, std::string> expected = {
        {"Serialno_77/bin/qxclient", elf + " client v2"},
        {"Serialno_77/bin/forms/a.dat", "form v2"},
        {"Serialno_77/bin/CONFIG.XML", "bin config v2"},
        {"Serialno_77/bin/forms/CONFIG.XML", "forms config v2"},
        {"COMMON/qxlogin.cfg", "login v2"},
        {"Serialno_77/bin/forms/FORMS.ZIP", zip2},
        {"Serialno_77/bin/forms/help/index.htm", "help v2"},
        {"Serialno_77/bin/forms/help/new.htm", "new page"},
        {"Serialno_77/bin/forms/letter.dot", "letter v2"},
        {"Serialno_77/bin/qxsoft.new", elf + " agent v2"},
        {"Serialno_77/bin/new/new.txt", "new v2"},
        {"Serialno_77/bin/same.txt", "unchanged"},
        {"Serialno_77/bin/zz.dat", "zz v2"},
        {"Serialno_77/bin/version.ini", "[Version]\r\nBuild=101\r\n"},
        {"Serialno_77/bin/local.ini", "the site's own"},
        {"Serialno_77/bin/updates/stray.bin", "not in any manifest"},
    };

    long steps = 0;
    // There is no fixed bound: n grows until a run finishes before its kill comes. If the update
    // has 30 steps, the run with n = 31 exits normally and steps becomes 30.
    for (long n = 1;; ++n) {
        SCOPED_TRACE("killed after file step " + std::to_string(n));
        Restore(base);
        const int status = Update("101", n);
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << ReadFile(dir / "out.txt");
            steps = n - 1;
            break;
        }
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // A site marked current holds the whole version: the login would not update it again.
        if (ReadFile(site + "bin/version.ini") == "[Version]\r\nBuild=101\r\n") {
            // This looks at the tree before the second run can repair it. Other files may still
            // lie about at this point, so only missing or differing ones count.
            const auto now = qx::test::FileContents(inst);
            for (const auto& [path, content] : expected) {
                const auto it = now.find(path);
                EXPECT_TRUE(it != now.end() && it->second == content) << "marked current without " << path;
            }
        }
        ASSERT_EQ(Update("101"), 0) << ReadFile(dir / "out.txt");

        const auto files = qx::test::FileContents(inst);
        std::map<std::string, std::string> visible; // the tree without backups and the kept manifest
        // Backups are compared by content, not by path, and the same content may turn up more than
        // once, as two runs can each make a backup.
        std::multiset<std::string> backups;
        for (const auto& [path, content] : files) {
            EXPECT_EQ(fs::path(path).filename().string()[0] == '.', false) << "left behind: " << path;
            if (path.rfind("Serialno_77/bin/backup/", 0) == 0)
                backups.insert(content);
            else if (path != "Serialno_77/bin/updates/tnfiles.lst" && path != "Serialno_77/bin/updates/qxrelease.ini")
                visible[path] = content;
        }
        // The maps must be equal, so a surplus file fails here just as a missing one does.
        EXPECT_EQ(visible, expected);
        // Every replaced file of the old version is kept in a backup.
        for (const auto& [name, content] : replaced)
            EXPECT_EQ(backups.count(content) > 0, true) << name << " lost";
        EXPECT_FALSE(fs::exists(site + "bin/backup/200101_000000/ancient.dll"));
        // Stops at the first bad kill point and leaves its tree in place. steps is still 0 then,
        // so the check after the loop fails as well.
        if (HasFailure())
            break;
    }
    // Were the kill variable ignored, the first run would exit normally with steps at 0 and the
    // loop would have tested nothing; this catches that.
    EXPECT_GT(steps, 20); // the hook works: the run had many kill points
    std::printf("crash test: %ld kill points\n", steps);
}

INSTANTIATE_TEST_SUITE_P(Updates, CrashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Signed" : "Unsigned"; });

} // namespace
