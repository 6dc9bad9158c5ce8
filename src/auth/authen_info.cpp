/*
 * Fetches a user's sign-in settings from the host and turns them into a record. The exchange
 * downloads an INI file into the data folder, builds its name from the serial number in the
 * response, and passes it on to be read and parsed. Parsing works on bytes alone, so it can run
 * without a file or a host.
 */
#include "auth/authen_info.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/error.h"
#include "platform/folder_index.h"
#include "platform/ini_file.h"
#include "protocol/host_text.h"
#include "protocol/http_client.h"

#include <cerrno>

namespace qx {

void ReadAuthenInfo(const std::string& file, TAuthenInfo& info)
{
    std::string text;
    // An unreadable file counts as an empty one, so parsing then yields the defaults.
    if (!platform::ReadWholeFile(platform::ResolvePath(file), text))
        text.clear();
    ParseAuthenInfo(text, info);
}

void ParseAuthenInfo(const std::string& text, TAuthenInfo& info)
{
    // Resetting first gives missing keys their defaults and drops values left from an earlier
    // user.
    info = TAuthenInfo{};
    const auto& cp = HostCodePage();
    auto read = [&](const char* key, std::string& field) {
        if (auto v = platform::FindProfileValue(text, "AuthenInfo", key))
            field = cp.ToUtf8(*v);
    };
    read("AuthType", info.AuthType);
    read("AuthOrg", info.AuthOrg);
    read("AuthOrgID", info.AuthOrgID);
    read("AuthAppID", info.AuthAppID);
    read("AuthAppSecret", info.AuthAppSecret);
    read("AuthUserID", info.AuthUserID);
    read("AuthPreferredUsername", info.AuthPreferredUsername);
    read("AuthDomain", info.AuthDomain);
    read("AuthUserSecret", info.AuthUserSecret);
    // Any non-zero number is true; a value that is no number keeps the default.
    if (auto v = platform::FindProfileValue(text, "AuthenInfo", "AuthTokenRefresh"))
        info.AuthTokenRefresh = platform::ParseProfileInt(*v, info.AuthTokenRefresh ? 1 : 0) != 0;
}

void GetAuthenInfo(THTTPClient& client, const std::string& loginID, const std::string& siteCode,
                   const std::string& dataFolder, TAuthenInfo& info)
{
    // The client may have served other exchanges; clearing keeps old request fields from being
    // sent again.
    client.Request().Clear();
    client.Response().Clear();
    client.Request().sitecodeforusers = siteCode;
    client.Request().loginid = loginID;
    client.Request().String1.clear();
    client.Request().request = "GetAuthenInfo";
    client.SendRequest(kHostTimeoutSeconds);
    client.GetFiles(dataFolder, kHostTimeoutSeconds);
    const std::string& serial = client.Response().serialno;
    // The serial number becomes part of a file name: it must not lead elsewhere.
    if (serial.find_first_of("/\\*?") != std::string::npos || serial == "." || serial == "..")
        throw Error("The host sent an invalid serial number: " + serial, ErrorKind::Refused);
    const std::string file = AddBackslash(dataFolder) + "autheninfo_" + serial + ".ini";
    // ReadAuthenInfo would quietly give defaults for a missing file, so its absence has to be
    // caught here.
    if (!FileFound(file))
        throw Error("Authen Info not found: " + file, ErrorKind::FileSystem, ENOENT);
    ReadAuthenInfo(file, info);
}

} // namespace qx
