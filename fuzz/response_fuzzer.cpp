// The response path end to end: body bytes (host code page) in, an error with
// a message or a checked record out. Input: response body, a NUL byte, then
// the bytes of an authentication info file.
#include "auth/authen_info.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "protocol/host_text.h"
#include "protocol/http_client.h"

#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    static const bool ready = [] {
        qx::platform::DeploymentSettings s;
        s.Set("ApplicationToken", "Qx7-DemoToken-16");
        s.Set("HostCodePage", "WINDOWS-1252");
        qx::platform::SetDeployment(s);
        return true;
    }();
    (void)ready;
    static auto client = std::make_unique<qx::THTTPClient>();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string body = input.substr(0, nul);
    const std::string infoFile = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    client->DataIn = qx::HostCodePage().ToUtf8(body);
    try {
        client->ProcessResponse();
        const auto& r = client->Response();
        for (int i = 1; i <= r.numfiles && i <= qx::kMaxResponseFiles; ++i) {
            try {
                const std::string name = qx::CheckedDownloadName(r.File(i).filename);
                // A name let through must stay inside the folder: no absolute
                // path, and no ".." or empty part anywhere.
                if (name.empty() || name[0] == '/')
                    std::abort();
                for (std::size_t pos = 0;;) {
                    const std::size_t slash = name.find('/', pos);
                    const std::string part = name.substr(pos, slash == std::string::npos ? slash : slash - pos);
                    if (part.empty() || part == "..")
                        std::abort();
                    if (slash == std::string::npos)
                        break;
                    pos = slash + 1;
                }
            } catch (const qx::Error&) {
            }
        }
    } catch (const qx::Error&) {
    }
    qx::TAuthenInfo info;
    qx::ParseAuthenInfo(infoFile, info);
    return 0;
}
