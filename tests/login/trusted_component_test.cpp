// The authentication component is code run by whoever signs in, root too: it
// is loaded only from a file and folders that no other user could change.
#include "login/trusted_component.h"

#include "support/other_user.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qx;
using namespace qx::test;

namespace {

// One row describes a folder, a component in it and the expected outcome. The kind is compared
// only when opening fails, so its value in the first row has no effect.
struct Case {
    const char* what;
    mode_t folderMode;
    mode_t fileMode;
    bool link; // the component's name is a link to a good copy
    bool opens;
    ErrorKind kind;
};

} // namespace

// The kind tells which check failed: Refused for a file that others can write, LinkRefused for a
// folder that others can write, and Program for a link in the component's place. The sticky bit
// does not excuse a shared folder.
TEST(TrustedComponent, OnlyAFileNobodyElseCouldChangeIsOpened)
{
    const Case cases[] = {
        {"own file, private folder", 0755, 0644, false, true, ErrorKind::General},
        {"others may write the file", 0755, 0666, false, false, ErrorKind::Refused},
        {"the group may write the file", 0755, 0664, false, false, ErrorKind::Refused},
        {"others may write the folder", 0777, 0644, false, false, ErrorKind::LinkRefused},
        {"a shared folder, even a sticky one", 01777, 0644, false, false, ErrorKind::LinkRefused},
        {"a link in its place is never followed", 0755, 0644, true, false, ErrorKind::Program},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string folder = dir / "COMMON";
        ::mkdir(folder.c_str(), 0700);
        WriteFile(dir / "real.so", "library");
        // The modes are set by chmod once the file is in place, because the umask could strip the
        // very write bits a row is about, such as 0666 becoming 0644.
        const std::string path = folder + "/liborvalis_authentication.so";
        if (c.link)
            ASSERT_EQ(::symlink((dir / "real.so").c_str(), path.c_str()), 0);
        else
            WriteFile(path, "library");
        ::chmod(path.c_str(), c.fileMode);
        ::chmod(folder.c_str(), c.folderMode);
        const Failure f = FailureOf([&] { CheckComponent(path, "qxlogin"); });
        EXPECT_EQ(f.raised, !c.opens) << f.text;
        if (!c.opens) {
            EXPECT_EQ(f.kind, c.kind) << f.text;
            // The message must name the folder, so that the user can tell which installation is
            // meant.
            EXPECT_NE(f.text.find(folder), std::string::npos) << f.text;
        }
    }
    // A missing component gives the same kind as a link in its place.
    const Failure missing = FailureOf([&] { CheckComponent("/nonexistent/liborvalis_authentication.so", "x"); });
    EXPECT_EQ(missing.kind, ErrorKind::Program) << missing.text;
}

TEST(TrustedComponent, AFileOfAnotherUserIsRefusedNamingThem)
{
    OtherUser member("component");
    if (!member.Ready())
        GTEST_SKIP() << member.Why();
    TempDir dir;
    const std::string path = dir / "liborvalis_authentication.so";
    WriteFile(path, "library");
    ::chmod(path.c_str(), 0644);
    // Mode 0644 in itself is acceptable, so the owner is the only thing left to refuse.
    ASSERT_EQ(::chown(path.c_str(), member.Uid(), member.Gid()), 0);
    const Failure f = FailureOf([&] { CheckComponent(path, "qxlogin"); });
    EXPECT_EQ(f.kind, ErrorKind::Refused) << f.text;
    EXPECT_NE(f.text.find("belongs to " + member.Name()), std::string::npos) << f.text;
}
