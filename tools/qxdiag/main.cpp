// qxdiag: diagnostics for administrators and tests.
//   qxdiag [--deployment FILE] decrypt ENCRYPTED OUTPUT
//   qxdiag [--deployment FILE] encrypt PLAIN OUTPUT
#include "platform/deployment.h"
#include "platform/error.h"
#include "protocol/file_cipher.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int Usage()
{
    std::fputs("usage: qxdiag [--deployment FILE] decrypt ENCRYPTED OUTPUT\n"
               "       qxdiag [--deployment FILE] encrypt PLAIN OUTPUT\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string deployment = qx::platform::DefaultDeploymentFile();
    if (args.size() >= 2 && args[0] == "--deployment") {
        deployment = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        return Usage();
    try {
        qx::platform::SetDeployment(qx::platform::DeploymentSettings::Load(deployment));
        const std::string& command = args[0];
        if ((command == "decrypt" || command == "encrypt") && args.size() == 3) {
            if (command == "decrypt")
                qx::DecryptFile(args[1], args[2]);
            else
                qx::EncryptFile(args[1], args[2]);
            return 0;
        }
        return Usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
