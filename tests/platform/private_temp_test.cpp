#include "platform/error.h"
#include "platform/folders.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using qx::test::ScopedEnv;
using qx::test::TempDir;

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// The folder has a name nobody can take first; a later run finds the user's
// own private one again, and passes over any other of that form.
TEST(PrivateTempFolder, RandomNameFoundAgainOnlyWhenPrivate)
{
    const std::string uid = std::to_string(::getuid());
    const std::string prefix = "orvalis-" + uid + "-";
    const struct {
        const char* name;
        const char* planted; // a folder in TMPDIR before the call ("" for none)
        mode_t mode;         // its mode
        bool otherOwner;     // it belongs to another user (needs root)
        bool taken;          // the call returns it
    } cases[] = {
        {"the old predictable name, not private", "orvalis-%u", 0755, false, false},
        {"the old predictable name, another user's", "orvalis-%u", 0700, true, false},
        {"own private folder of a former run", "orvalis-%u-Ab3xYz", 0700, false, true},
        {"own folder of that form, open to others", "orvalis-%u-Ab3xYz", 0755, false, false},
        {"another user's folder of that form", "orvalis-%u-Ab3xYz", 0700, true, false},
        {"nothing there yet", "", 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to give a folder to another user\n", c.name);
            continue;
        }
        TempDir base;
        std::string planted = c.planted;
        if (const auto at = planted.find("%u"); at != std::string::npos)
            planted.replace(at, 2, uid);
        if (!planted.empty()) {
            ASSERT_EQ(::mkdir((base / planted).c_str(), 0700), 0);
            ASSERT_EQ(::chmod((base / planted).c_str(), c.mode), 0);
            if (c.otherOwner) {
                ASSERT_EQ(::chown((base / planted).c_str(), 54329, 54329), 0);
            }
        }
        ScopedEnv env{{"XDG_RUNTIME_DIR", nullptr}, {"TMPDIR", base.Path().c_str()}};
        std::string folder;
        ASSERT_NO_THROW(folder = qx::platform::PrivateTempFolder());
        if (c.taken) {
            EXPECT_EQ(folder, base / planted + "/");
            continue;
        }
        ASSERT_EQ(folder.rfind(base / prefix, 0), 0u) << folder;
        EXPECT_EQ(folder.size(), (base / prefix).size() + 7) << folder;
        EXPECT_NE(folder, base / planted + "/");
        EXPECT_EQ(ModeOf(folder), 0700u);
        // The same process, asked again, gets the same folder.
        EXPECT_EQ(qx::platform::PrivateTempFolder(), folder);
    }
}
