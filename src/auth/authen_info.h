#pragma once
// How a user signs in: `TAuthenInfo`, read from the host's authentication info file by
// `ReadAuthenInfo` / `ParseAuthenInfo` (host code page; defaults for whatever is missing, so no
// file means "BASIC"), and `GetAuthenInfo`, the "GetAuthenInfo" exchange that downloads and reads
// it; that raises qx::Error, and refuses a serial number that would lead the file name elsewhere.
#include <string>

namespace qx {

class THTTPClient;

// How a user signs in, as the host's authentication info file says.
struct TAuthenInfo {
    std::string AuthType = "BASIC";
    std::string AuthOrg, AuthOrgID, AuthAppID, AuthAppSecret, AuthUserID, AuthDomain, AuthPreferredUsername;
    std::string AuthUserSecret; // scrambled form
    bool AuthTokenRefresh = true;
};

// Reads the file (host data, in the host code page); defaults for whatever is
// missing, the file included.
void ReadAuthenInfo(const std::string& file, TAuthenInfo& info);
// The same from the file's bytes.
void ParseAuthenInfo(const std::string& bytes, TAuthenInfo& info);

// Sends "GetAuthenInfo" through the client (whose HostURL the caller set),
// downloads the info file into `dataFolder` and reads it.
void GetAuthenInfo(THTTPClient& client, const std::string& loginID, const std::string& siteCode,
                   const std::string& dataFolder, TAuthenInfo& info);

} // namespace qx
