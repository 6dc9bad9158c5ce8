// Which processes use a site, read from a process listing laid out as /proc.
#include "support/test_support.h"
#include "update/site/site_processes.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(SiteProcesses, ProgramsOfTheSiteAndRunsOnItAreFound)
{
    qx::test::TempDir dir;
    // Serialno_7 is a prefix of Serialno_70, used below: a comparison that ignores the closing
    // slash would count processes 104 and 106 too.
    const std::string site = dir / "inst/Serialno_7/", common = dir / "inst/COMMON/";
    fs::create_directories(site + "bin");
    fs::create_directories(common);
    fs::create_directories(dir / "inst/Serialno_70");
    const std::string proc = dir / "proc";
    const auto process = [&](int pid, const std::string& exe, const std::vector<std::string>& args) {
        const std::string p = proc + "/" + std::to_string(pid);
        fs::create_directories(p);
        // create_symlink does not check its target, so these programs need not exist.
        fs::create_symlink(exe, p + "/exe");
        std::string cmdline;
        for (const auto& a : args)
            cmdline += a + '\0';
        qx::test::WriteFile(p + "/cmdline", cmdline);
    };
    process(101, site + "bin/qxclient.exe", {"qxclient.exe"});
    // Linux appends " (deleted)" to the exe link once the program's file is gone; the process
    // still counts.
    process(102, common + "qxlogin (deleted)", {"qxlogin"});
    // The program lies elsewhere, but --root names the site, here without its closing slash.
    process(103, "/usr/bin/qxdiag",
            {"qxdiag", "update", "--root", site.substr(0, site.size() - 1), "--common", common});
    process(104, "/usr/bin/qxdiag", {"qxdiag", "update", "--root", dir / "inst/Serialno_70/"});
    // Naming a file of the site as a plain argument is not enough to count.
    process(105, "/usr/bin/cat", {"cat", site + "bin/version.ini"});
    process(106, dir / "inst/Serialno_70/bin/qxclient.exe", {"qxclient.exe"});
    std::vector<pid_t> found;
    for (const auto& p : qx::update::FindSiteProcesses(site, common, proc))
        found.push_back(p.pid);
    // Folder listings have no fixed order.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<pid_t>{101, 102, 103}));
}

} // namespace
