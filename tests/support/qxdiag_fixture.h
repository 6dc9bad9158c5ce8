#pragma once
// A site, the test host and the qxdiag program, for tests that run qxdiag as
// administrators do: an installation inst/ with COMMON/ and the site
// Serialno_77/, deployment settings that trust the host, releases published
// on the host, and qxdiag run as a child process with its output caught.
#include "support/host_fixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qx::test {

// How a qxdiag run ended and what it wrote.
struct QxdiagResult {
    int exitCode; // -1 when a signal ended it
    int signal;   // the signal that ended it, 0 when none
    std::string out, err;
};

// Writes a file, making its folders first.
void Put(const std::string& path, const std::string& content);

class QxdiagTest : public HostTest {
protected:
    // Starts the host with Scenario(), makes site bin/ and COMMON/, and
    // writes the settings with DeploymentLines().
    void SetUp() override;

    virtual std::string Scenario() const { return ""; }
    // Lines added to the deployment settings, each ending in "\n".
    virtual std::string DeploymentLines() { return ""; }
    // The deployment settings: the test host's keys and `extra` lines.
    void WriteDeployment(const std::string& extra);

    struct File {
        std::string name, dest, content;
        std::int32_t stamp = 0; // 0: the version's stamp
        bool archive = false;
    };
    // Publishes build `build` of version 5.60 on the host: the files and
    // their manifest, signed with `signingKey` when it is set.
    void Publish(const std::string& build, const std::vector<File>& files, std::int32_t versionStamp);
    // The folder the host serves build `build` from.
    std::string Served(const std::string& build) const;

    // Runs qxdiag with the settings and `args`. `killAfter` > 0: it ends
    // itself with SIGKILL after that many file steps.
    QxdiagResult Qxdiag(const std::vector<std::string>& args, long killAfter = 0);
    // "COMMAND --url ... --root ROOT --common ..." of an update or compare of
    // build `build`; ROOT is the site unless `root` is given.
    std::vector<std::string> RunArgs(const std::string& command, const std::string& build,
                                     const std::string& root = "") const;
    QxdiagResult Update(const std::string& build, long killAfter = 0)
    {
        return Qxdiag(RunArgs("update", build), killAfter);
    }
    QxdiagResult Run(const std::string& command, const std::string& build) { return Qxdiag(RunArgs(command, build)); }

    std::string inst, site, common; // "/"-ended
    std::string signingKey;         // the private key file releases are signed with; empty: unsigned
    std::string shellBefore;        // shell commands run before qxdiag, e.g. "ulimit -n 100; "
    bool mergeErrors = false;       // standard error into `out`, in order

private:
    std::int64_t published_ = 1765000000000;
};

} // namespace qx::test
