// qxdevhost: the test and demo host, HTTPS on 127.0.0.1 only.
//   qxdevhost --scenario DIR [--port N] [--cert-dir DIR] [--deployment FILE]
#include "dev_host.h"

#include "common/text.h"
#include "platform/deployment.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::string scenario, certDir, deployment = qx::platform::DefaultDeploymentFile();
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--scenario")
            scenario = value;
        else if (opt == "--port") {
            std::int32_t n = -1;
            if (!qx::ParseInt32(value, n) || n < 0 || n > 65535) {
                std::fprintf(stderr, "qxdevhost: --port needs a number from 0 to 65535, not \"%s\"\n", value.c_str());
                return 2;
            }
            port = n;
        }
        else if (opt == "--cert-dir")
            certDir = value;
        else if (opt == "--deployment")
            deployment = value;
        else {
            std::fprintf(stderr, "qxdevhost: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (scenario.empty()) {
        std::fputs("usage: qxdevhost --scenario DIR [--port N] [--cert-dir DIR] [--deployment FILE]\n", stderr);
        return 2;
    }
    if (certDir.empty())
        certDir = scenario + "/.certs";
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // server threads inherit the mask
    try {
        qx::devhost::DevHost host(scenario, certDir, qx::platform::DeploymentSettings::Load(deployment));
        host.Start(port);
        std::printf("qxdevhost: listening on %s\nqxdevhost: CA file: %s\n", host.BaseURL().c_str(),
                    host.CaFile().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&signals, &sig);
        host.Stop();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
