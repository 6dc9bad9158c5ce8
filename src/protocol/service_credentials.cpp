/*
 * Reads the service user and password from the deployment settings, reveals them and keeps them in
 * one process-wide slot. The getter fills the slot when it is still empty, so calling the prepare
 * step first is optional. Hiding and revealing apply two steps in opposite order.
 */
#include "protocol/service_credentials.h"

#include "common/password.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "protocol/base64.h"

#include <memory>

namespace qx {

namespace {
std::unique_ptr<ServiceCredentials>& Slot()
{
    static std::unique_ptr<ServiceCredentials> credentials;
    return credentials;
}

std::string RevealSetting(const char* key)
{
    const auto& settings = platform::Deployment();
    const std::string hidden = settings.Require(key); // a missing value names the key itself
    try {
        return RevealHidden(hidden);
    } catch (const Error& e) {
        throw Error("The deployment setting " + std::string(key) + " in " + settings.File() +
                        " is not in the hidden form: " + e.what(),
                    ErrorKind::Setting);
    }
}
} // namespace

std::string RevealHidden(const std::string& hidden) { return ScrambleText(Base64ToStr(hidden)); }

std::string HideText(const std::string& plain) { return StrToBase64(ScrambleText(plain)); }

void PrepareServiceCredentials()
{
    // Both settings are revealed before the slot changes, so an error in either leaves what it
    // held untouched.
    auto c = std::make_unique<ServiceCredentials>();
    c->user = RevealSetting("ServiceUser");
    c->password = RevealSetting("ServicePassword");
    Slot() = std::move(c);
}

const ServiceCredentials& GetServiceCredentials()
{
    if (!Slot())
        PrepareServiceCredentials();
    return *Slot();
}

} // namespace qx
