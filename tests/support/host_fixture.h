#pragma once
#include "dev_host.h"
#include "platform/deployment.h"
#include "support/test_support.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>

namespace qx::test {

// The demo deployment values, read from the vectors.
platform::DeploymentSettings DemoDeployment();

// Starts the project's test host on 127.0.0.1 with a scenario, and points the
// program's deployment settings (CA bundle included) at it.
class HostTest : public ::testing::Test {
protected:
    void StartHost(const std::string& scenarioIni, const std::map<std::string, std::string>& files = {});
    void TearDown() override;
    // The service address the login window would use.
    std::string ServiceURL() const { return host->BaseURL() + "/ovwebsvc/"; }
    std::vector<devhost::RecordedRequest> Gets() const;

    TempDir dir;
    std::unique_ptr<devhost::DevHost> host;
    platform::DeploymentSettings settings; // what the program uses
};

// HostTest for qxdiag run as a program: a site below dir/inst/ (Serialno_77/
// and COMMON/) and the releases of version 5.60 that the host serves.
class QxdiagHostTest : public HostTest {
protected:
    // Starts the host with `scenarioIni`, makes the site's folders and writes
    // dir/deployment.ini with `extraSettings` (whole lines) added.
    void StartHostAndSite(const std::string& scenarioIni = "", const std::string& extraSettings = "");
    // What qxdiag's deployment file holds to reach the host, and `extraSettings`.
    std::string DeploymentIni(const std::string& extraSettings = "") const;

    struct PublishedFile {
        std::string name, dest, content;
        std::int32_t stamp = 0; // 0: the build's stamp
        bool archive = false;
    };
    // Serves build `build`: its files and their tnfiles.lst, which it returns.
    std::string Publish(const std::string& build, const std::vector<PublishedFile>& files, std::int32_t stamp);

    std::string inst, site, common;
};

} // namespace qx::test
