// Nobody works on a tree that another user can change: the folders an update
// writes, and every folder above them, belong to root or the running user and
// only their owner can write them (or they are sticky).
#include "update/site/tree_owner.h"

#include "platform/error.h"
#include "support/other_user.h"
#include "support/test_support.h"
#include "update/site/site_folder.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace qx;
using namespace qx::update;
using test::TempDir;

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Refusal {
    bool refused = false;
    ErrorKind kind = ErrorKind::General;
    std::string text;
};

Refusal OpenSite(const std::string& site, const std::string& command)
{
    Refusal r;
    InstallFolders folders;
    folders.root = site;
    SiteFolders sites(folders, command);
    try {
        sites.Open(site + "bin/", true);
    } catch (const Error& e) {
        r.refused = true;
        r.kind = e.Kind();
        r.text = e.what();
    }
    return r;
}

} // namespace

TEST(TreeOwner, SiteOrAFolderAboveThatOthersCanChangeIsRefused)
{
    test::OtherUser member("owner");
    const struct {
        const char* what;
        mode_t mode;
        bool otherOwner; // the folder belongs to a real second user
        bool refusedAsSite, refusedAbove;
        const char* says; // part of the refusal
    } cases[] = {
        {"own, 0755", 0755, false, false, false, ""},
        {"group-writable", 0775, false, true, true, "chmod go-w"},
        {"writable by others", 0757, false, true, true, "chmod go-w"},
        // Above a site, as /tmp: nobody can swap its names. As the site itself,
        // others could still add the folders the update then writes into.
        {"sticky and writable by all, as /tmp", 01777, false, true, false, "chmod go-w"},
        {"another user's", 0755, true, true, true, "; run it as "},
    };
    const std::string command = "qxdiag update --root /x";
    for (const bool atParent : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (atParent ? " (a folder above the site)" : " (the site)"));
            if (c.otherOwner && !member.Ready()) {
                std::printf("skipped \"%s\": %s\n", c.what, member.Why().c_str());
                continue;
            }
            TempDir dir;
            ::chmod(dir.Path().c_str(), 0755);
            const std::string parent = dir / "inst/";
            const std::string site = parent + "Serialno_9900/";
            ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir(site.c_str(), 0755), 0);
            const std::string judged = atParent ? parent : site;
            ASSERT_EQ(::chmod(judged.c_str(), c.mode), 0);
            if (c.otherOwner) {
                ASSERT_EQ(::chown(judged.c_str(), member.Uid(), member.Gid()), 0);
            }

            const bool refused = atParent ? c.refusedAbove : c.refusedAsSite;
            const Refusal r = OpenSite(site, command);
            EXPECT_EQ(r.refused, refused) << r.text;
            EXPECT_EQ(test::Exists(site + "bin"), !refused);
            if (!refused)
                continue;
            EXPECT_EQ(r.kind, ErrorKind::LinkRefused);
            const std::string shown = judged.substr(0, judged.size() - 1);
            EXPECT_EQ(r.text.find(shown), 0u) << r.text;
            EXPECT_NE(r.text.find(c.says), std::string::npos) << r.text;
            if (c.otherOwner) {
                EXPECT_EQ(r.text, shown + " belongs to " + member.Name() + "; run it as " + member.Name() +
                                      ": runuser -u " + member.Name() + " -- " + command);
            }
        }
    }
}

TEST(TreeOwner, RootOwnedFoldersAreTrustedByEveryUser)
{
    // Root's folders on the way ("/", /tmp) and root's own below them.
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string site = dir / "site/";
    ASSERT_EQ(::mkdir(site.c_str(), 0755), 0);
    if (::geteuid() == 0) {
        const bool opened = test::RunWithoutPrivileges([&] {
            // An ordinary user may work below root's folders but not in one of root's they cannot write.
            platform::UniqueFd fd = OpenOwnedTree(dir.Path(), false, "qxdiag status");
            return static_cast<bool>(fd);
        });
        EXPECT_TRUE(opened);
    }
    platform::UniqueFd fd = OpenOwnedTree(site, false, "qxdiag status");
    EXPECT_TRUE(fd);
}

TEST(TreeOwner, ReadingNeverRefusesButFollowsNoLinkOthersCouldChange)
{
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string open = dir / "open/";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((open + "site").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (open + "link").c_str()), 0);

    EXPECT_TRUE(OpenOwnedTree(open + "site", false, "qxdiag status", TreeWalk::Read));
    EXPECT_EQ(test::FailureOf([&] { OpenOwnedTree(open + "site", false, "qxdiag update", TreeWalk::Strict); }).kind,
              ErrorKind::LinkRefused);
    // A link in a folder that anybody can change is never taken, even to read.
    const auto failure = test::FailureOf([&] { OpenOwnedTree(open + "link", false, "qxdiag status", TreeWalk::Read); });
    EXPECT_EQ(failure.kind, ErrorKind::LinkRefused);
    EXPECT_NE(failure.text.find(open + "link"), std::string::npos) << failure.text;
}

TEST(TreeOwner, FoldersAnUpdateMakesAreNeverWiderThan0755)
{
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const mode_t old = ::umask(0);
    InstallFolders folders;
    folders.root = dir / "new-site/";
    SiteFolders sites(folders);
    const std::string error = test::ErrorOf([&] { sites.Open(folders.root + "bin/forms/", true); });
    ::umask(old);
    EXPECT_EQ(error, "(no error)");
    for (const std::string& made : {folders.root, folders.root + "bin/", folders.root + "bin/forms/"})
        EXPECT_EQ(ModeOf(made), 0755u) << made;
}
