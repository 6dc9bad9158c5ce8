/*
 * Supplies the code page for host texts and the password form in requests, both following the
 * HostCodePage setting as it stands at each call.
 */
#include "protocol/host_text.h"

#include "common/password.h"
#include "platform/deployment.h"

#include <memory>

namespace qx {

const platform::CodePage& HostCodePage()
{
    static std::unique_ptr<platform::CodePage> cached;
    std::string name = platform::Deployment().Get("HostCodePage");
    if (name.empty())
        name = "WINDOWS-1252";
    // A changed setting replaces the object, which ends references returned earlier.
    if (!cached || cached->Name() != name)
        cached = std::make_unique<platform::CodePage>(name);
    return *cached;
}

std::string RequestPasswordForm(const std::string& password)
{
    return HexEncode(ScrambleText(HostCodePage().FromUtf8(password)));
}

} // namespace qx
