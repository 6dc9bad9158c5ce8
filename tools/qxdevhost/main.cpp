// qxdevhost: the test and demo host, HTTPS on 127.0.0.1 only.
//   qxdevhost --scenario DIR [--port N] [--cert-dir DIR] [--deployment FILE]
#include "dev_host.h"

#include "common/program_options.h"
#include "common/text.h"
#include "platform/deployment.h"
#include "platform/folders.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Shared by the help answer and the usage errors, so a new option has to be added here as well as
// in main's loop.
qx::ProgramSyntax Syntax()
{
    qx::ProgramSyntax syntax;
    syntax.name = "qxdevhost";
    syntax.usage = "usage: qxdevhost --scenario DIR [--port N] [--cert-dir DIR] [--deployment FILE]\n"
                   "       qxdevhost --help | --version\n";
    syntax.description = "The test and demo host: HTTPS on 127.0.0.1 with a throwaway certificate authority.\n"
                         "It prints its address and the CA file, then serves until it is interrupted.\n"
                         "\n"
                         "  --scenario DIR     the scenario folder (scenario.ini, files/, updates/)\n"
                         "  --port N           the port (default: a free one)\n"
                         "  --cert-dir DIR     where the throwaway certificates go (default: DIR/.certs)\n"
                         "  --deployment FILE  the settings shared with the sign-in program (default: deployment.ini\n"
                         "                     beside qxdevhost, else the installation's COMMON/deployment.ini)\n";
    return syntax;
}

// deployment.ini beside the program, else that of the installation it belongs
// to (demo/ lies beside COMMON/), so that the installed demo host needs no option.
std::string DefaultDeployment()
{
    // When neither file exists this path is still returned, so it is the one that main tries to
    // load.
    const std::string own = qx::platform::DefaultDeploymentFile();
    if (::access(own.c_str(), F_OK) == 0)
        return own;
    // Nothing is put between the two parts, so ProgramFolder has to end in a slash.
    const std::string common = qx::platform::ProgramFolder() + "../COMMON/deployment.ini";
    return ::access(common.c_str(), F_OK) == 0 ? common : own;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const qx::ProgramSyntax syntax = Syntax();
    // Comes before the option loop, so help and version work without a scenario.
    if (const auto answered = qx::AnswerHelpOrVersion(args, syntax))
        return *answered;
    std::string scenario, certDir, deployment = DefaultDeployment();
    int port = 0;
    // Arguments are read as pairs of name and value, hence the step of two. An option given twice
    // keeps its last value.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& opt = args[i];
        // The name is checked before its value is looked for, so a mistyped last option is
        // reported as unknown and not as lacking a value.
        if (opt != "--scenario" && opt != "--port" && opt != "--cert-dir" && opt != "--deployment")
            return qx::UsageError(syntax, opt.rfind("-", 0) == 0 ? "unknown option " + opt
                                                                 : "unexpected argument \"" + opt + "\"");
        if (i + 1 >= args.size())
            return qx::UsageError(syntax, opt + " needs a value");
        const std::string& value = args[i + 1];
        if (opt == "--scenario")
            scenario = value;
        else if (opt == "--port") {
            // Zero is accepted and means a free port, the same as leaving the option out.
            std::int32_t n = -1;
            if (!qx::ParseInt32(value, n) || n < 0 || n > 65535)
                return qx::UsageError(syntax, "--port needs a number from 0 to 65535, not \"" + value + "\"");
            port = n;
        } else if (opt == "--cert-dir")
            certDir = value;
        else
            deployment = value;
    }
    if (scenario.empty())
        return qx::UsageError(syntax, "--scenario is missing");
    if (certDir.empty())
        certDir = scenario + "/.certs";
    // This must happen before the host starts its threads: sigwait needs the signals blocked in
    // every thread, otherwise one of them could take SIGTERM and end the process without Stop.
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
        // Output to a pipe or file is buffered in blocks, so without the flush a script waiting
        // for the address would not see it while the host runs.
        std::fflush(stdout);
        int sig = 0;
        // The main thread sleeps here while the host serves, until SIGINT or SIGTERM arrives; both
        // lead to an orderly stop and exit code 0.
        sigwait(&signals, &sig);
        host.Stop();
        return 0;
    } catch (const std::exception& e) {
        // Failures in loading the deployment, building the host or starting it arrive here as
        // exceptions and give exit code 1.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
