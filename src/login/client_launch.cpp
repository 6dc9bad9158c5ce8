#include "login/client_launch.h"

#include "common/password.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "protocol/base64.h"
#include "protocol/host_text.h"

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {

std::string EncodePassword(const std::string& text)
{
    return StrToBase64(ScrambleText(HostCodePage().FromUtf8(text)));
}

std::string ClientCommandLine(const LoginSession& s)
{
    return "/HostURL=" + s.HostURL + " /Domain= " + " /AuthType=" + s.AuthType + " /UserID=" + s.UserID +
           " /LoginID=" + s.LoginID + " /PasswEnc=" + EncodePassword(s.Password) + " /SiteForUsers=" + s.SiteCode +
           " /Doctor=" + s.Doctor + " /DoctorOID=" + s.DoctorOID + " /Source=3" + " /NoPwCheck=TRUE";
}

std::vector<pid_t> FindOwnProcesses(const std::string& name, const std::string& procRoot)
{
    std::vector<pid_t> own;
    const uid_t uid = ::getuid();
    for (pid_t pid : platform::FindProcessesByName(name, procRoot)) {
        struct stat st {};
        if (::stat((procRoot + "/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid)
            own.push_back(pid);
    }
    return own;
}

namespace {

bool IsAlive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

class SystemClientProcesses final : public ClientProcesses {
public:
    int Count(const std::string& name) override { return static_cast<int>(FindOwnProcesses(name).size()); }

    void EndAll(const std::string& name) override
    {
        const auto pids = FindOwnProcesses(name);
        for (pid_t pid : pids)
            ::kill(pid, SIGTERM);
        for (int waited = 0; waited < 2000; waited += 50) {
            bool alive = false;
            for (pid_t pid : pids)
                alive = alive || IsAlive(pid);
            if (!alive)
                return;
            platform::Clock().SleepMs(50);
        }
        for (pid_t pid : pids)
            if (IsAlive(pid))
                ::kill(pid, SIGKILL);
    }

    int Start(const std::string& program, const std::string& parameters) override
    {
        return platform::StartDetached(program, parameters, "");
    }
};

} // namespace

std::unique_ptr<ClientProcesses> MakeSystemClientProcesses() { return std::make_unique<SystemClientProcesses>(); }

} // namespace qx
