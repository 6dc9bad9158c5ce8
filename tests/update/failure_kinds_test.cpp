// The kind that each main failure of an update carries: callers decide by it,
// never by the text.
#include "platform/win_error.h"
#include "support/test_support.h"
#include "update/base/install_folders.h"
#include "update/manifest.h"
#include "update/site/safe_copy.h"
#include "update/site/site_folder.h"
#include "update/zip_extract.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qx;
using namespace qx::update;
using test::FailureOf;
using test::TempDir;
using test::WriteFile;

namespace {

// Files may grow to `bytes` at most while it lives: a write beyond fails with
// EFBIG, as on a full disk, without filling one.
class FileSizeLimit {
public:
    // By default the system ends a process that writes beyond the limit with SIGXFSZ. Ignoring the
    // signal first turns such a write into an ordinary error that the tested code can handle.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without special rights.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores in reverse order: while the low limit still holds, the signal stays ignored.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

// Each case runs an action that must fail and then checks its kind, the Windows code where one is
// given, and that the message names the path concerned.
TEST(FailureKinds, EachMainFailureCarriesItsKind)
{
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    // 64 KiB is well above the 4096 bytes allowed in the first case, so that copy fails partway
    // and not at the start.
    WriteFile(dir / "src.bin", std::string(64 * 1024, 'x'));
    WriteFile(dir / "not-an-archive.zip", "plain text, no archive");
    ::mkdir((dir / "dest").c_str(), 0755);
    ::mkdir((dir / "list-is-a-folder").c_str(), 0755);
    // A site whose bin folder is a link into a folder that anybody can change.
    ::mkdir((dir / "site").c_str(), 0755);
    ::mkdir((dir / "shared").c_str(), 0777);
    ::chmod((dir / "shared").c_str(), 0777);
    ::mkdir((dir / "shared/in").c_str(), 0755);
    ASSERT_EQ(::symlink((dir / "shared/in").c_str(), (dir / "site/bin").c_str()), 0);
    InstallFolders folders;
    folders.root = dir / "site/";
    folders.common = dir / "COMMON/";

    const struct {
        const char* what;
        std::function<void()> fail;
        ErrorKind kind;
        int winCode; // -1: not checked
        std::string named;
    } cases[] = {
        {"a copy onto a full disk",
         [&] {
             // The limit applies to the whole process, so it lives only inside this lambda; the
             // exception from the copy ends it on the way out, before results are checked or
             // printed.
             FileSizeLimit limit(4096);
             SafeCopyFile(dir / "src.bin", dir / "dest/full.bin", CopyModes::Data);
         },
         ErrorKind::FileSystem, platform::kDiskFull, dir / "dest/full.bin"},
        {"a copy into a folder that is not there",
         [&] { SafeCopyFile(dir / "src.bin", dir / "gone/t.bin", CopyModes::Data); }, ErrorKind::FileSystem,
         platform::kPathNotFound, dir / "gone/t.bin"},
        {"a planted link on the way", [&] { SiteFolders(folders).Open(dir / "site/bin/forms/", true); },
         ErrorKind::LinkRefused, -1, dir / "site/bin"},
        {"an update list that is a folder", [&] { Manifest::Load(dir / "list-is-a-folder", folders); },
         ErrorKind::FileSystem, -1, dir / "list-is-a-folder"},
        {"an archive that is none", [&] { ExtractArchive(dir / "not-an-archive.zip", dir / "dest"); },
         ErrorKind::Format, -1, dir / "not-an-archive.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The action runs only here, so every case finds the folders prepared above.
        const auto failure = FailureOf(c.fail);
        ASSERT_TRUE(failure.raised);
        EXPECT_EQ(failure.kind, c.kind) << failure.text;
        // Only the two copy cases set a code; the others use -1 and are judged by kind and text.
        if (c.winCode >= 0) {
            EXPECT_EQ(failure.winCode, c.winCode) << failure.text;
        }
        // For the link case the name expected is "site/bin", the link itself, and not the deeper
        // folder that was asked for.
        EXPECT_NE(failure.text.find(c.named), std::string::npos) << failure.text;
    }
    // The first case had room for some of the data, so this makes sure that no partial copy stays
    // under the final name.
    EXPECT_FALSE(test::Exists(dir / "dest/full.bin"));
}

} // namespace
