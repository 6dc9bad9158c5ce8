#pragma once
#include "dev_host.h"
#include "platform/deployment.h"
#include "support/test_support.h"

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

} // namespace qx::test
