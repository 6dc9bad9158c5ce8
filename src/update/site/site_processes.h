#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace qx::update {

struct SiteProcess {
    pid_t pid = 0;
    std::string program; // its executable file
};

// Programs that use a site now: every process (this one left out) whose
// executable lies in the site root or the login program's folder (the
// workstation client, the login program), and every qxlogin or qxdiag whose
// arguments name the site root (an installer run, another rollback). As root
// all users' processes are seen, otherwise the user's own. `procRoot` exists
// for tests.
std::vector<SiteProcess> FindSiteProcesses(const std::string& root, const std::string& common,
                                           const std::string& procRoot = "/proc");

} // namespace qx::update
