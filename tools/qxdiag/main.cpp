// qxdiag: diagnostics for administrators and tests.
//   qxdiag [--deployment FILE] decrypt ENCRYPTED OUTPUT
//   qxdiag [--deployment FILE] encrypt PLAIN OUTPUT
//   qxdiag [--deployment FILE] authinfo HOST_URL LOGIN_ID SITE_CODE DATA_FOLDER
//   qxdiag [--deployment FILE] update|compare --url URL ... (update_command.h)
//   qxdiag status|rollback|publish ... (admin_commands.h)
#include "auth/authen_info.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "protocol/file_cipher.h"
#include "protocol/http_client.h"
#include "protocol/service_credentials.h"
#include "qxdiag/admin_commands.h"
#include "qxdiag/update_command.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

int Usage()
{
    std::fputs("usage: qxdiag [--deployment FILE] decrypt ENCRYPTED OUTPUT\n"
               "       qxdiag [--deployment FILE] encrypt PLAIN OUTPUT\n"
               "       qxdiag [--deployment FILE] authinfo HOST_URL LOGIN_ID SITE_CODE DATA_FOLDER\n",
               stderr);
    std::fputs(kUpdateUsage, stderr);
    std::fputs(kAdminUsage, stderr);
    return 2;
}

// Asks the host how a user signs in, as the login window's first step does.
int AuthInfo(const std::string& hostURL, const std::string& loginID, const std::string& siteCode,
             const std::string& dataFolder)
{
    qx::PrepareServiceCredentials();
    qx::TAuthenInfo info;
    {
        qx::THTTPClient client;
        client.HostURL = hostURL + "/ovwebsvc/";
        qx::GetAuthenInfo(client, loginID, siteCode, dataFolder, info);
    }
    auto secret = [](const std::string& s) { return s.empty() ? s : std::string("(hidden)"); };
    std::printf("AuthType=%s\nAuthOrg=%s\nAuthOrgID=%s\nAuthAppID=%s\nAuthAppSecret=%s\nAuthUserID=%s\n"
                "AuthDomain=%s\nAuthPreferredUsername=%s\nAuthUserSecret=%s\nAuthTokenRefresh=%d\n",
                info.AuthType.c_str(), info.AuthOrg.c_str(), info.AuthOrgID.c_str(), info.AuthAppID.c_str(),
                secret(info.AuthAppSecret).c_str(), info.AuthUserID.c_str(), info.AuthDomain.c_str(),
                info.AuthPreferredUsername.c_str(), secret(info.AuthUserSecret).c_str(),
                info.AuthTokenRefresh ? 1 : 0);
    return 0;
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
        if (command == "authinfo" && args.size() == 5)
            return AuthInfo(args[1], args[2], args[3], args[4]);
        if (command == "update" || command == "compare") {
            const int code = UpdateCommand(command, std::vector<std::string>(args.begin() + 1, args.end()));
            return code < 0 ? Usage() : code;
        }
        if (IsAdminCommand(command)) {
            const int code = AdminCommand(command, std::vector<std::string>(args.begin() + 1, args.end()));
            return code == 2 ? Usage() : code;
        }
        return Usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
