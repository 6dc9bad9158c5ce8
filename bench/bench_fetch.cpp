// bench_fetch DEPLOYMENT SERVICE_URL FOLDER: one GetMtsoBranding exchange and
// its downloads, as the program makes them.
#include "platform/deployment.h"
#include "protocol/http_client.h"
#include "protocol/service_credentials.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: bench_fetch DEPLOYMENT SERVICE_URL FOLDER\n", stderr);
        return 2;
    }
    try {
        qx::platform::SetDeployment(qx::platform::DeploymentSettings::Load(argv[1]));
        qx::PrepareServiceCredentials();
        qx::GetMtsoBranding(argv[2], "bench", "bench", "1", argv[3]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
