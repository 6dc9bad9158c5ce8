/*
 * Builds the text that starts the workstation client and carries out the process calls around it.
 * ClientCommandLine joins the session values as they stand, so the sign-in has to ask
 * UnpassableClientValue about the same session first. The process class passes each call on to the
 * platform functions and limits finding and ending to the user's own processes.
 */
#include "login/client_launch.h"

#include "common/password.h"
#include "platform/processes.h"
#include "protocol/base64.h"
#include "protocol/host_text.h"

#include <utility>

namespace qx {

std::string EncodePassword(const std::string& text) { return StrToBase64(ScrambleText(HostCodePage().FromUtf8(text))); }

std::string ClientCommandLine(const LoginSession& s)
{
    return "/HostURL=" + s.HostURL + " /Domain= " + " /AuthType=" + s.AuthType + " /UserID=" + s.UserID +
           " /LoginID=" + s.LoginID + " /PasswEnc=" + EncodePassword(s.Password) + " /SiteForUsers=" + s.SiteCode +
           " /Doctor=" + s.Doctor + " /DoctorOID=" + s.DoctorOID + " /Source=3" + " /NoPwCheck=TRUE";
}

std::string UnpassableClientValue(const LoginSession& s)
{
    // A blank alone passes: "Ann Lee" is fine, while "Ann /x" stops at index 3 because a slash
    // follows the blank. The cast to unsigned keeps UTF-8 bytes from 0x80 up from looking like
    // control characters.
    const auto unpassable = [](const std::string& value) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            if (c == '"' || c < 32 || c == 127 || (c == ' ' && i + 1 < value.size() && value[i + 1] == '/'))
                return true;
        }
        return false;
    };
    // The password is not listed because it goes out as Base64, which has neither blanks nor
    // double quotes.
    const std::pair<const char*, const std::string*> values[] = {
        {"HostURL", &s.HostURL},       {"AuthType", &s.AuthType}, {"UserID", &s.UserID},      {"LoginID", &s.LoginID},
        {"SiteForUsers", &s.SiteCode}, {"Doctor", &s.Doctor},     {"DoctorOID", &s.DoctorOID}};
    for (const auto& [name, value] : values)
        if (unpassable(*value))
            return name;
    return {};
}

namespace {

class SystemClientProcesses final : public ClientProcesses {
public:
    int Count(const std::string& program) override
    {
        return static_cast<int>(
            platform::FindProcessesByExecutable(program, "/proc", platform::ProcessOwners::OwnOnly).size());
    }

    void EndAll(const std::string& program) override
    {
        platform::KillProcessesByExecutable(program, "/proc", platform::ProcessOwners::OwnOnly);
    }

    int Start(const std::string& program, int programFd, const std::string& parameters) override
    {
        return platform::StartDetachedFile(programFd, program, parameters, "");
    }
};

} // namespace

std::unique_ptr<ClientProcesses> MakeSystemClientProcesses() { return std::make_unique<SystemClientProcesses>(); }

} // namespace qx
