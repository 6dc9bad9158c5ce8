#include "platform/deployment.h"

#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/ini_file.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace qx::platform {

namespace {
const char* const kKeys[] = {"ApplicationToken", "ScrambleKey",   "FileCipherKey", "ServiceUser",
                             "ServicePassword",  "AuthorityURL",  "HostCodePage",  "CABundle",
                             "AllowPlainHttp",   "WindowsFolder", "SystemFolder",  "UpdateKeys"};

std::string Canonical(const std::string& key)
{
    for (const char* k : kKeys) {
        const std::string known = k;
        if (known.size() == key.size()) {
            bool same = true;
            for (std::size_t i = 0; i < key.size() && same; ++i)
                same = (known[i] | 0x20) == (key[i] | 0x20);
            if (same)
                return known;
        }
    }
    return key;
}

std::unique_ptr<DeploymentSettings>& Slot()
{
    static std::unique_ptr<DeploymentSettings> settings;
    return settings;
}
} // namespace

DeploymentSettings DeploymentSettings::Load(const std::string& file)
{
    DeploymentSettings s;
    s.file_ = file;
    std::string text;
    if (!ReadWholeFile(file, text))
        s.readError_ = std::strerror(errno);
    for (const char* key : kKeys) {
        std::string v = ReadProfileString(file, "Deployment", key, std::string());
        if (!v.empty())
            s.values_[key] = std::move(v);
    }
    return s;
}

std::string DeploymentSettings::Get(const std::string& key) const
{
    const auto it = values_.find(Canonical(key));
    return it == values_.end() ? std::string() : it->second;
}

std::string DeploymentSettings::Require(const std::string& key) const
{
    std::string v = Get(key);
    if (v.empty() && !readError_.empty())
        throw Error("Cannot read the file " + file_ + " (" + readError_ + "); it should hold the deployment setting " +
                        Canonical(key) + ".",
                    ErrorKind::Setting);
    if (v.empty())
        throw Error("The deployment setting " + Canonical(key) + " is missing in " +
                        (file_.empty() ? std::string("the deployment settings") : file_) + ".",
                    ErrorKind::Setting);
    return v;
}

void DeploymentSettings::Set(const std::string& key, const std::string& value) { values_[Canonical(key)] = value; }

std::string DefaultDeploymentFile() { return ProgramFolder() + "deployment.ini"; }

const DeploymentSettings& Deployment()
{
    auto& slot = Slot();
    if (!slot)
        slot = std::make_unique<DeploymentSettings>(DeploymentSettings::Load(DefaultDeploymentFile()));
    return *slot;
}

void SetDeployment(DeploymentSettings settings) { Slot() = std::make_unique<DeploymentSettings>(std::move(settings)); }

} // namespace qx::platform
