// The index a backup run keeps of what it changed.
#include "support/test_support.h"
#include "update/backup/backup_index.h"
#include "update/site/tree_owner.h"

#include <gtest/gtest.h>

namespace {

using qx::update::BackupRecord;
using Kind = qx::update::BackupRecord::Kind;

// Sends records through FormatBackupRecord and ParseBackupIndex and expects the same fields back.
// Tab separates fields and newline separates records, so names holding either must be written in
// another form, and a plain percent sign has to survive as well.
TEST(BackupIndex, RecordsCarryAnyName)
{
    const BackupRecord records[] = {
        {Kind::Replaced, "ROOT/bin/forms/CONFIG.XML", "bin/forms/CONFIG.XML"},
        {Kind::Replaced, "COMMON/tab\there", "tab\there"},
        {Kind::Added, "ROOT/bin/line\nbreak\r.txt", ""},
        {Kind::Added, "SYSTEM/100%.dll", ""},
        {Kind::FolderMade, "ROOT/bin/new folder", ""},
    };
    std::string text;
    for (const auto& r : records) {
        const std::string line = qx::update::FormatBackupRecord(r);
        // A raw newline here would split one record into two lines when the index is read.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        text += line + "\n";
    }
    const auto read = qx::update::ParseBackupIndex(text);
    ASSERT_EQ(read.size(), std::size(records));
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].kind, records[i].kind);
        EXPECT_EQ(read[i].place, records[i].place);
        EXPECT_EQ(read[i].backup, records[i].backup);
    }
}

// Besides paths that climb out, this covers wrong shapes: an R record without its copy, an A
// record with a field too many, an unknown letter, a broken percent sequence and an empty line.
TEST(BackupIndex, LinesThatCouldLeadOutsideAreNoRecords)
{
    // The backup folder can be written by others: a record names a place
    // inside the site's folders and a copy inside the run, or nothing.
    for (const char* line : {"R\tROOT/../etc/passwd\tx", "R\tROOT/bin/a.dat\t../../x", "R\tROOT/bin/a.dat\t/etc/x",
                             "A\t/etc/passwd", "A\tELSEWHERE/x", "A\tROOT/", "A\tROOT/a/./b", "D\tROOT//x",
                             "R\tROOT/bin/a.dat", "A\tROOT/a\textra", "X\tROOT/a", "A\tROOT/a%2", "A\tROOT/a%zz", ""}) {
        BackupRecord r;
        EXPECT_FALSE(qx::update::ParseBackupRecord(line, r)) << line;
    }
}

TEST(BackupIndex, ARecordCutShortByACrashNeverReadsAsOne)
{
    qx::test::TempDir dir;
    const auto folder = qx::update::OpenOwnedFolder(dir.Path());
    ASSERT_TRUE(folder);
    // "A\tROOT/bin/a.dat" cut after "a": read whole, it would name another file.
    qx::test::WriteFile(dir / qx::update::kBackupIndexName, "A\tROOT/bin/x.dat\nA\tROOT/bin/a");
    // The last line has no newline, so it does not count, although its text alone would be a valid
    // record.
    EXPECT_EQ(qx::update::ParseBackupIndex(qx::test::ReadFile(dir / qx::update::kBackupIndexName)).size(), 1u);
    // Appended directly, the new record would run into the fragment; ended by a bare newline, the
    // fragment would become a record for "ROOT/bin/a". The mark passed here has to prevent both,
    // so only the first and the new record are read.
    ASSERT_EQ(folder->AppendLine(qx::update::kBackupIndexName,
                                 qx::update::FormatBackupRecord({Kind::Added, "ROOT/bin/c.dat", ""}),
                                 qx::update::kTornRecordMark),
              0);
    const auto read = qx::update::ParseBackupIndex(qx::test::ReadFile(dir / qx::update::kBackupIndexName));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].place, "ROOT/bin/x.dat");
    EXPECT_EQ(read[1].place, "ROOT/bin/c.dat");
}

} // namespace
