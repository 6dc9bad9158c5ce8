// The umask of the program: what it makes is never writable by other users.
#include "login/site_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

TEST(SiteFolders, TheUmaskNeverLetsOthersWrite)
{
    const mode_t previous = ::umask(022);
    for (mode_t given : {000, 002, 007, 027, 077}) {
        ::umask(given);
        qx::LimitUmaskForSites();
        const mode_t now = ::umask(given);
        EXPECT_EQ(now, given | 022) << given;
    }
    ::umask(previous);
}
