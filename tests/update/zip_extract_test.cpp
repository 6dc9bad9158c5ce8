/*
 * Builds small archives in temporary folders, extracts them for real and compares the resulting
 * files, modes and reported errors. Several tests place a bad entry among good ones, because one
 * failing entry must not keep the rest from being written, and the error is thrown only
 * afterwards. Comparing a whole folder through Tree also catches files that should not be there,
 * such as leftover temporary ones. Entry names are also checked on their own in a table, and the
 * last part covers the locks that tell a temporary file in use from an abandoned one.
 */
#include "update/zip_extract.h"

#include "archive_maker.h"
#include "support/test_support.h"
#include "update/site/staged_file.h"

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
using test::Exists;
using test::FailureOf;
using test::MakeArchive;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using Kind = ArchiveEntry::Kind;

namespace {

// Uses lstat, so a link is reported as a link and not as its target. The result includes the file
// type, which callers test with S_ISDIR or mask away with 07777; a missing name gives 0.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Every name below `folder`, hidden ones included, relative and sorted.
std::vector<std::string> Tree(const std::string& folder, const std::string& prefix = "")
{
    std::vector<std::string> out;
    // A folder that cannot be opened gives the same empty list as an empty one.
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return out;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string rel = prefix + name;
        // A link to a folder counts as a plain name here and is not entered, so links cannot lead
        // the walk out of the folder or round in circles.
        if (S_ISDIR(ModeOf(folder + "/" + name))) {
            out.push_back(rel + "/");
            for (auto& sub : Tree(folder + "/" + name, rel + "/"))
                out.push_back(sub);
        } else {
            out.push_back(rel);
        }
    }
    ::closedir(d);
    // readdir has no fixed order. The sort goes by byte value, so upper case comes before lower
    // case, and expected lists have to be written in that order.
    std::sort(out.begin(), out.end());
    return out;
}

// `parts` and `folder` are compared only for names that are accepted.
struct NameCase {
    const char* name;
    std::vector<std::string> parts;
    bool folder;
    bool refused;
};

} // namespace

TEST(CheckEntryName, Table)
{
    // Both slashes separate parts, empty parts and "." are dropped, and a separator at the end
    // marks a folder. Refused are a leading separator, a drive letter, a name with no part left,
    // and ".." as a whole part, even in "a/..", which would stay inside. Dots within a longer
    // part, as in "a..b" or "..c", are ordinary characters.
    const NameCase cases[] = {
        {"a.txt", {"a.txt"}, false, false},
        {"forms/sub/a.txt", {"forms", "sub", "a.txt"}, false, false},
        {"forms\\sub\\a.txt", {"forms", "sub", "a.txt"}, false, false},
        {"./a//b/./c", {"a", "b", "c"}, false, false},
        {"forms/", {"forms"}, true, false},
        {"forms\\", {"forms"}, true, false},
        {"a..b/..c", {"a..b", "..c"}, false, false},
        {"", {}, false, true},
        {".", {}, false, true},
        {"/etc/passwd", {}, false, true},
        {"\\evil", {}, false, true},
        {"C:evil", {}, false, true},
        {"c:/evil", {}, false, true},
        {"..", {}, false, true},
        {"../evil", {}, false, true},
        {"a/../../evil", {}, false, true},
        {"a\\..\\..\\evil", {}, false, true},
        {"a/..", {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EntryPath p = CheckEntryName(c.name);
        EXPECT_EQ(!p.refusal.empty(), c.refused);
        if (!c.refused) {
            EXPECT_EQ(p.parts, c.parts);
            EXPECT_EQ(p.folder, c.folder);
        }
    }
}

TEST(ExtractArchive, FoldersFilesOverwriteModesAndTimes)
{
    TempDir dir;
    const std::string dest = dir / "bin/forms";
    ::mkdir((dir / "bin").c_str(), 0755);
    ::mkdir(dest.c_str(), 0755);
    ::mkdir((dest + "/Letters").c_str(), 0755);
    WriteFile(dest + "/Letters/old.txt", "old"); // replaced through another case
    WriteFile(dest + "/keep.txt", "untouched");  // not in the archive
    // The literal is split because E is a hexadecimal digit: written as one, "\x7fELF" would take
    // the E into the escape. The length 4 covers the byte 0x7f and the three letters.
    const std::string elf = std::string("\x7f"
                                        "ELF",
                                        4) +
                            "program";
    // The archive lies in the folder it is extracted to, and must still be there afterwards.
    // top.txt carries a time as its last value, which is compared below.
    MakeArchive(dest + "/FORMS.ZIP", {{"top.txt", "top", Kind::File, 0, false, false, 1600000000},
                                      {"LETTERS/", "", Kind::Folder},
                                      {"LETTERS/OLD.TXT", "new content"},
                                      {"deep/er/still/x.txt", "x"},
                                      {"empty/", "", Kind::Folder},
                                      {"zero.bin", ""},
                                      {"tool.sh", "#!/bin/sh\n", Kind::File, 0755},
                                      {"su.bin", "x", Kind::File, 04755},
                                      {"sg.bin", "x", Kind::File, 02750},
                                      {"client", elf}, // no Unix bits: a program by its content
                                      {"notes.txt", "plain"}});
    // A fixed umask makes the expected modes independent of the environment the tests run in. It
    // belongs to the whole process, so the old one is put back.
    const mode_t oldMask = ::umask(022);
    ExtractArchive(dest + "/FORMS.ZIP", dest);
    ::umask(oldMask);

    EXPECT_EQ(ReadFile(dest + "/top.txt"), "top");
    EXPECT_EQ(ReadFile(dest + "/Letters/old.txt"), "new content");
    // The entries named LETTERS went into the existing Letters folder instead of making a second
    // one beside it.
    EXPECT_FALSE(Exists(dest + "/LETTERS"));
    EXPECT_EQ(ReadFile(dest + "/deep/er/still/x.txt"), "x");
    EXPECT_TRUE(S_ISDIR(ModeOf(dest + "/empty")));
    EXPECT_EQ(ReadFile(dest + "/zero.bin"), "");
    EXPECT_EQ(ReadFile(dest + "/keep.txt"), "untouched");
    EXPECT_TRUE(Exists(dest + "/FORMS.ZIP"));

    EXPECT_EQ(ModeOf(dest + "/tool.sh") & 07777, 0755u);
    // The set-user-ID and set-group-ID bits are dropped and the rest is kept: 04755 becomes 0755
    // and 02750 becomes 0750.
    EXPECT_EQ(ModeOf(dest + "/su.bin") & 07777, 0755u);
    EXPECT_EQ(ModeOf(dest + "/sg.bin") & 07777, 0750u);
    // Neither of these two entries gives a mode, so the ELF header alone makes the difference
    // between 0755 and 0644.
    EXPECT_EQ(ModeOf(dest + "/client") & 07777, 0755u);
    EXPECT_EQ(ModeOf(dest + "/notes.txt") & 07777, 0644u);

    struct stat st {};
    ASSERT_EQ(::stat((dest + "/top.txt").c_str(), &st), 0);
    // The classic time field of a zip entry counts in steps of two seconds, hence the tolerance.
    EXPECT_NEAR(static_cast<double>(st.st_mtime), 1600000000.0, 2.0);

    // Nothing but the entries: no temporary file stays behind.
    EXPECT_EQ(Tree(dest),
              (std::vector<std::string>{"FORMS.ZIP", "Letters/", "Letters/old.txt", "client", "deep/", "deep/er/",
                                        "deep/er/still/", "deep/er/still/x.txt", "empty/", "keep.txt", "notes.txt",
                                        "sg.bin", "su.bin", "tool.sh", "top.txt", "zero.bin"}));
}

TEST(ExtractArchive, EncryptedEntryIsSkippedAndReportedAfterTheOthers)
{
    TempDir dir;
    // The encrypted entry stands between two plain ones, so two.txt proves that extraction went on
    // after the failure.
    MakeArchive(dir / "a.zip", {{"one.txt", "1"}, {"secret.txt", "hidden", Kind::File, 0, true}, {"two.txt", "2"}});
    const std::string dest = dir / "out";
    ::mkdir(dest.c_str(), 0755);
    const auto failure = FailureOf([&] { ExtractArchive(dir / "a.zip", dest); });
    EXPECT_EQ(failure.text, "Archive error: Invalid password");
    EXPECT_EQ(failure.kind, ErrorKind::Format);
    EXPECT_EQ(ReadFile(dest + "/one.txt"), "1");
    EXPECT_EQ(ReadFile(dest + "/two.txt"), "2");
    EXPECT_FALSE(Exists(dest + "/secret.txt"));
}

TEST(ExtractArchive, HostileEntriesAreRefusedAndTheRestExtracted)
{
    // Each is refused by name; the run's error is the archive's, kind Refused.
    const ArchiveEntry cases[] = {
        {"../evil.txt", "x"},
        {"a/../../evil.txt", "x"},
        {"..\\evil.txt", "x"},
        {"/tmp/evil.txt", "x"},
        {"C:evil.txt", "x"},
        {"link", "/etc/passwd", Kind::Link},
        {"inside", "safe.txt", Kind::Link},
        {"out/evil.txt", "x"},
    };
    for (const auto& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        TempDir dir;
        // The destination lies two folders below `dir`, so a name that climbs out would still land
        // within the temporary folder, where the checks can find it: "../evil.txt" would become
        // site/evil.txt.
        const std::string dest = dir / "site/dest";
        ::mkdir((dir / "site").c_str(), 0755);
        ::mkdir(dest.c_str(), 0755);
        ::mkdir((dir / "elsewhere").c_str(), 0755);
        // A link already in the destination that leads out of it.
        ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dest + "/out").c_str()), 0);
        // Each hostile entry has a good one before and after it. The entry "inside" is a link to
        // safe.txt, which stays in the destination, and is refused all the same: links from an
        // archive are not created, wherever they point.
        MakeArchive(dir / "h.zip", {{"safe.txt", "safe"}, hostile, {"after/ok.txt", "ok"}});
        const auto failure = FailureOf([&] { ExtractArchive(dir / "h.zip", dest); });
        EXPECT_EQ(failure.kind, ErrorKind::Refused);
        // Only the beginning is fixed: the entry's name as the archive has it, followed by a
        // space. The reason after it may be reworded without breaking the test.
        EXPECT_EQ(failure.text.rfind("Archive error: " + hostile.name + " ", 0), 0u) << failure.text;
        EXPECT_EQ(ReadFile(dest + "/safe.txt"), "safe");
        EXPECT_EQ(ReadFile(dest + "/after/ok.txt"), "ok");
        // The entry out/evil.txt has a harmless name; only the link already on disk would carry it
        // into this folder.
        EXPECT_EQ(Tree(dir / "elsewhere"), std::vector<std::string>{});
        EXPECT_FALSE(Exists(dir / "site/evil.txt"));
        EXPECT_FALSE(Exists(dir / "evil.txt"));
        EXPECT_FALSE(Exists(dest + "/link"));
        EXPECT_FALSE(Exists(dest + "/inside"));
    }
}

TEST(ExtractArchive, LinkThatStaysInsideIsFollowed)
{
    TempDir dir;
    const std::string dest = dir / "dest";
    ::mkdir(dest.c_str(), 0755);
    ::mkdir((dest + "/real").c_str(), 0755);
    // The counterpart to the link `out` in the test above: this one was also there before the
    // extraction, but its target lies within the destination, so the file is written through it.
    ASSERT_EQ(::symlink("real", (dest + "/alias").c_str()), 0);
    MakeArchive(dir / "a.zip", {{"alias/f.txt", "via link"}});
    ExtractArchive(dir / "a.zip", dest);
    EXPECT_EQ(ReadFile(dest + "/real/f.txt"), "via link");
}

TEST(ExtractArchive, LastFailureWins)
{
    TempDir dir;
    ::mkdir((dir / "d").c_str(), 0755);
    // The two archives hold the same two failures in opposite order. Here the refused name comes
    // last and its error is thrown; in b.zip the encrypted entry comes last, so the password error
    // is. The first error is not kept in either case.
    MakeArchive(dir / "a.zip", {{"s.txt", "", Kind::File, 0, true}, {"ok.txt", "ok"}, {"../x", "x"}});
    auto failure = FailureOf([&] { ExtractArchive(dir / "a.zip", dir / "d"); });
    EXPECT_EQ(failure.kind, ErrorKind::Refused);
    EXPECT_EQ(failure.text.rfind("Archive error: ../x ", 0), 0u) << failure.text;
    MakeArchive(dir / "b.zip", {{"../x", "x"}, {"ok.txt", "ok"}, {"s.txt", "", Kind::File, 0, true}});
    failure = FailureOf([&] { ExtractArchive(dir / "b.zip", dir / "d"); });
    EXPECT_EQ(failure.text, "Archive error: Invalid password");
    EXPECT_EQ(failure.kind, ErrorKind::Format);
}

TEST(ExtractArchive, DamagedEntryLeavesTheExistingFile)
{
    TempDir dir;
    const std::string dest = dir / "d";
    ::mkdir(dest.c_str(), 0755);
    WriteFile(dest + "/data.txt", "previous");
    const std::string content(5000, 'Q');
    // The last value has to keep the entry uncompressed, as the search below looks for its 5000
    // bytes unchanged in the archive.
    MakeArchive(dir / "a.zip", {{"data.txt", content, Kind::File, 0, false, true}, {"ok.txt", "ok"}});
    std::string bytes = ReadFile(dir / "a.zip");
    const auto at = bytes.find(content);
    ASSERT_NE(at, std::string::npos);
    // One changed byte leaves the sizes and the archive's structure intact, so the damage shows
    // only in the checksum, once the data has been read. The old file can survive that only if the
    // new content does not go straight into it.
    bytes[at + 100] = 'R';
    WriteFile(dir / "a.zip", bytes);

    const auto failure = FailureOf([&] { ExtractArchive(dir / "a.zip", dest); });
    EXPECT_EQ(failure.kind, ErrorKind::Format);
    EXPECT_EQ(failure.text.rfind("Archive error: Unable to extract data.txt: ", 0), 0u) << failure.text;
    EXPECT_EQ(ReadFile(dest + "/data.txt"), "previous");
    EXPECT_EQ(ReadFile(dest + "/ok.txt"), "ok");
    // The half-finished replacement for data.txt must be gone too.
    EXPECT_EQ(Tree(dest), (std::vector<std::string>{"data.txt", "ok.txt"}));
}

TEST(ExtractArchive, UnreadableArchiveFailsWithItsOwnErrorAndWritesNothing)
{
    TempDir dir;
    const std::string dest = dir / "d";
    ::mkdir(dest.c_str(), 0755);
    // Two ways to fail before the first entry: a file that is no archive is a Format error, a
    // missing one a FileSystem error with the system's ENOENT. Both texts have to name the
    // archive's path.
    WriteFile(dir / "bad.zip", "this is not an archive at all");
    auto failure = FailureOf([&] { ExtractArchive(dir / "bad.zip", dest); });
    EXPECT_EQ(failure.kind, ErrorKind::Format);
    EXPECT_NE(failure.text.find(dir / "bad.zip"), std::string::npos) << failure.text;
    failure = FailureOf([&] { ExtractArchive(dir / "missing.zip", dest); });
    EXPECT_EQ(failure.kind, ErrorKind::FileSystem);
    EXPECT_EQ(failure.code, ENOENT);
    EXPECT_NE(failure.text.find(dir / "missing.zip"), std::string::npos) << failure.text;
    EXPECT_EQ(Tree(dest), std::vector<std::string>{});
}

TEST(ExtractArchive, FileWhereAFolderIsNeededFailsThatEntryOnly)
{
    TempDir dir;
    const std::string dest = dir / "d";
    ::mkdir(dest.c_str(), 0755);
    // The entry sub/x.txt needs a folder where this plain file stands. The file must not be
    // replaced to make room, and y.txt must still be extracted.
    WriteFile(dest + "/sub", "a file");
    MakeArchive(dir / "a.zip", {{"sub/x.txt", "x"}, {"y.txt", "y"}});
    const auto failure = FailureOf([&] { ExtractArchive(dir / "a.zip", dest); });
    // The number in the text and the one in winCode have to agree.
    EXPECT_EQ(failure.text, "Archive error: Unable to extract sub/x.txt. Error=3");
    EXPECT_EQ(failure.kind, ErrorKind::FileSystem);
    EXPECT_EQ(failure.winCode, 3);
    EXPECT_EQ(ReadFile(dest + "/sub"), "a file");
    EXPECT_EQ(ReadFile(dest + "/y.txt"), "y");
}

TEST(ExtractArchive, ObserverSeesEveryEntry)
{
    // The index starts at 0 and the count covers all entries, folders included, so the folder "b/"
    // is reported as 1/3.
    struct Recorder : ExtractObserver {
        std::vector<std::string> seen;
        void OnEntry(const std::string& name, std::uint64_t index, std::uint64_t count) override
        {
            seen.push_back(name + " " + std::to_string(index) + "/" + std::to_string(count));
        }
    } recorder;
    TempDir dir;
    MakeArchive(dir / "a.zip", {{"a", "1"}, {"b/", "", Kind::Folder}, {"b/c", "2"}});
    ExtractArchive(dir / "a.zip", dir.Path(), &recorder);
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"a 0/3", "b/ 1/3", "b/c 2/3"}));
}

TEST(StagedFiles, TemporaryFilesAreStaleOnlyWhenTheirLockIsFree)
{
    // A temporary name needs the leading dot, two numbers joined by a hyphen, and ".tmp" at the
    // end. The refused names each lack one of these, so a user's own hidden file such as
    // .notes.tmp is not taken for one.
    EXPECT_TRUE(IsTempName(".a.txt.123-3.tmp"));
    EXPECT_FALSE(IsTempName("a.txt.123-3.tmp"));
    EXPECT_FALSE(IsTempName(".a.txt.123.tmp"));
    EXPECT_FALSE(IsTempName(".a.txt.123-x.tmp"));
    EXPECT_FALSE(IsTempName(".notes.tmp"));

    TempDir dir;
    platform::UniqueFd folder(::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY));
    // A writer that still works holds its lock, whatever its process id says
    // (here one that cannot be running: another pid namespace looks the same).
    WriteFile(dir / ".held.txt.999999-0.tmp", "being written");
    // A flock lock belongs to the opened file, not to the process. A second open of the same file
    // therefore meets the lock even within this one test process, and a descriptor opened for
    // reading is enough to hold it.
    platform::UniqueFd holder(::open((dir / ".held.txt.999999-0.tmp").c_str(), O_RDONLY));
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
    // One whose writer is gone: its own process id, yet nobody holds it.
    const std::string mine = ".x.txt." + std::to_string(::getpid()) + "-0.tmp";
    // This name carries the id of a running process, so a check that went by the id would wrongly
    // keep the file.
    WriteFile(dir / mine, "half");
    EXPECT_FALSE(IsStaleTemp(folder.Get(), ".held.txt.999999-0.tmp"));
    EXPECT_TRUE(IsStaleTemp(folder.Get(), mine));

    // A file staged and parked keeps its lock until it takes its name.
    StagedFile staged;
    const platform::SharedFolder handle = platform::Share(platform::Folder::OpenPath(dir.Path()));
    // Open, Park and Commit return 0 on success. After Park the content still lies under the
    // temporary name, and the lock has to outlast that state, or an extraction into the same
    // folder could remove the file before Commit.
    ASSERT_EQ(staged.Open(handle, "parked.txt", 0600), 0);
    ASSERT_EQ(staged.Park(), 0);
    EXPECT_FALSE(IsStaleTemp(folder.Get(), staged.TempName()));

    // Extracting into the folder removes only what nobody holds.
    WriteFile(dir / ".keep", "mine");
    MakeArchive(dir / "a.zip", {{"x.txt", "whole"}});
    ExtractArchive(dir / "a.zip", dir.Path());
    // Only the file nobody holds is missing from the list. The .keep file is hidden too, but does
    // not have the form of a temporary name.
    EXPECT_EQ(Tree(dir.Path()),
              (std::vector<std::string>{".held.txt.999999-0.tmp", ".keep", staged.TempName(), "a.zip", "x.txt"}));
    // Commit comes after the extraction on purpose: it can succeed only if the parked file was
    // left alone.
    ASSERT_EQ(staged.Commit(), 0);
    EXPECT_TRUE(Exists(dir / "parked.txt"));
}

TEST(ExtractArchive, ManyFoldersOneAfterAnother)
{
    // More folders than are held open at once: held ones are let go between entries.
    TempDir dir;
    std::vector<ArchiveEntry> entries;
    // Each entry needs three new folders, 900 in all. Every file contains its own number, so one
    // written into the wrong folder would be noticed.
    for (int i = 0; i < 300; ++i)
        entries.push_back({"d" + std::to_string(i) + "/sub/deeper/f.txt", std::to_string(i)});
    // Goes back to the very first folder after all the others, when it has to be found again on
    // disk instead of being made anew.
    entries.push_back({"d0/sub/again.txt", "again"});
    MakeArchive(dir / "a.zip", entries);
    ::mkdir((dir / "out").c_str(), 0755);
    ExtractArchive(dir / "a.zip", dir / "out");
    // ASSERT stops at the first wrong file, which avoids up to 300 reports of the same fault.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(ReadFile(dir / ("out/d" + std::to_string(i) + "/sub/deeper/f.txt")), std::to_string(i));
    EXPECT_EQ(ReadFile(dir / "out/d0/sub/again.txt"), "again");
}
