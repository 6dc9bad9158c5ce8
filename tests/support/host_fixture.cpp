/*
 * Reads deployment settings from a vector file and runs a local host for a test. StartHost writes
 * the scenario to disk, starts the host over it, then installs settings that name the host's CA
 * file. TearDown also copes with a test that never started a host, whereas Gets needs a started
 * one.
 */
#include "support/host_fixture.h"

#include "protocol/service_credentials.h"

#include <sys/stat.h>

namespace qx::test {

platform::DeploymentSettings DemoDeployment()
{
    platform::DeploymentSettings s;
    for (const auto& row : ReadTsv("demo-deployment.tsv")) {
        // A non-empty third column replaces the second, so a row with an empty third cell yields
        // its second.
        const bool hidden = row.size() > 2 && !row[2].empty();
        s.Set(row[0], hidden ? row[2] : row[1]);
    }
    s.Set("HostCodePage", "WINDOWS-1252");
    return s;
}

void HostTest::StartHost(const std::string& scenarioIni, const std::map<std::string, std::string>& files)
{
    ::mkdir((dir / "scenario").c_str(), 0755);
    ::mkdir((dir / "scenario/files").c_str(), 0755);
    WriteFile(dir / "scenario/scenario.ini", scenarioIni);
    for (const auto& [name, content] : files)
        WriteFile(dir / ("scenario/files/" + name), content);
    host = std::make_unique<devhost::DevHost>(dir / "scenario", dir / "certs", DemoDeployment());
    host->Start();
    settings = DemoDeployment();
    settings.Set("CABundle", host->CaFile());
    platform::SetDeployment(settings);
    PrepareServiceCredentials();
}

void HostTest::TearDown()
{
    if (host)
        host->Stop();
}

std::vector<devhost::RecordedRequest> HostTest::Gets() const
{
    std::vector<devhost::RecordedRequest> gets;
    for (auto& r : host->Requests())
        if (r.method == "GET")
            gets.push_back(r);
    return gets;
}

} // namespace qx::test
