#include "support/host_fixture.h"

#include "common/fileops.h"
#include "protocol/service_credentials.h"

#include <sys/stat.h>

namespace qx::test {

platform::DeploymentSettings DemoDeployment()
{
    platform::DeploymentSettings s;
    for (const auto& row : ReadTsv("demo-deployment.tsv")) {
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

void QxdiagHostTest::StartHostAndSite(const std::string& scenarioIni, const std::string& extraSettings)
{
    StartHost(scenarioIni);
    inst = dir / "inst/";
    site = inst + "Serialno_77/";
    common = inst + "COMMON/";
    qx::MakeFolder(site + "bin/");
    qx::MakeFolder(common);
    WriteFile(dir / "deployment.ini", DeploymentIni(extraSettings));
}

std::string QxdiagHostTest::DeploymentIni(const std::string& extraSettings) const
{
    std::string ini = "[Deployment]\n";
    for (const char* key : {"ApplicationToken", "ScrambleKey", "FileCipherKey", "ServiceUser", "ServicePassword",
                            "HostCodePage", "CABundle"})
        ini += std::string(key) + "=" + settings.Get(key) + "\n";
    return ini + extraSettings;
}

std::string QxdiagHostTest::Publish(const std::string& build, const std::vector<PublishedFile>& files,
                                    std::int32_t stamp)
{
    const std::string folder = dir / ("scenario/updates/5.60/" + build + "/");
    qx::MakeFolder(folder);
    std::string manifest;
    for (const auto& f : files) {
        WriteFile(folder + f.name, f.content);
        manifest += f.name + ";" + f.dest + ";" + std::to_string(f.stamp ? f.stamp : stamp) + ";" +
                    std::to_string(f.content.size()) + ";N;N;Y;N;N;Y;;;0;" + (f.archive ? "Y" : "N") + "\r\n";
    }
    WriteFile(folder + "tnfiles.lst", manifest);
    return manifest;
}

} // namespace qx::test
