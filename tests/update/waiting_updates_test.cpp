// Whether a site has updates waiting: files in bin/updates that the saved
// list names, matched without regard to case and in the host's code page.
#include "update/waiting_updates.h"

#include "platform/folder.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qx;
using qx::test::TempDir;
using qx::test::WriteFile;

TEST(WaitingUpdates, OnlyAFileTheSavedListNamesWaits)
{
    const struct {
        const char* what;
        std::string list; // as the host sent it (Windows-1252)
        std::vector<std::string> files;
        bool waits;
    } cases[] = {
        {"named, in another case", "a.dat;%DEST_ROOT%\\bin\\;0;1;N;N;Y;N;N;Y;;;0;N\r\n", {"A.DAT"}, true},
        {"a stranger", "a.dat;%DEST_ROOT%\\bin\\;0;1;N;N;Y;N;N;Y;;;0;N\r\n", {"stranger.dat"}, false},
        {"the list alone", "a.dat;%DEST_ROOT%\\bin\\;0;1;N;N;Y;N;N;Y;;;0;N\r\n", {}, false},
        {"a name beyond ASCII",
         "\xC4rzte.dat;%DEST_ROOT%\\bin\\;0;1;N;N;Y;N;N;Y;;;0;N\r\n",
         {"\xC3\x84rzte.dat"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "tnfiles.lst", c.list);
        for (const auto& f : c.files)
            WriteFile(dir / f, "x");
        const platform::Folder updates = platform::Folder::OpenPath(dir.Path());
        EXPECT_EQ(update::HasWaitingUpdates(updates), c.waits);
    }
}
