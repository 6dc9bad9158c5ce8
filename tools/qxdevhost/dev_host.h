#pragma once
// `DevHost`: the project's test and demo host, HTTPS on 127.0.0.1 only, playing the host's part
// from a scenario folder and recording every request it receives, so tests can check what the
// program sent. The scenario.ini keys are listed above the class.
#include "platform/deployment.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qx::devhost {

// One request as the host received it: raw body bytes (host code page).
struct RecordedRequest {
    std::string method, path, body;
    std::multimap<std::string, std::string> headers; // names in lower case
    int remotePort = 0;                              // tells connections apart
    std::string Header(const std::string& lowerName) const;
};

// The project's test and demo host: HTTPS on 127.0.0.1 only, driven by a
// scenario folder (scenario.ini and files/), speaking the host protocol with
// the keys of a deployment file. Everything it receives is recorded.
//
// Files in files/ can also be fetched directly, as they are.
// scenario.ini:
//   [User <loginid> <sitecode>]  Password, SerialNo, AuthType, AuthOrg, AuthOrgID,
//       AuthAppID, AuthAppSecret, AuthUserID, AuthDomain, AuthPreferredUsername,
//       AuthUserSecret, AuthTokenRefresh, AuthInfoEncrypted (default 1);
//       for Login: UserID (default the login), Doctor, DoctorOID, ClientExe,
//       Version, Build, InstallURL, Account, AccountPassword (of the generated
//       ads.ini), PasswordState (expired, force) with PWRulesText,
//       PWRulesValues, PastPWList, CaseSensitive
//   [Request Login]  also Files (default ads.ini: files/ads.ini or a generated
//       one), Version, Build, UserID, Message (an errormsg that is no error),
//       ErrorWithoutMessage
//   ChangePassword: the user sections whose UserID (default the login) is the
//       scribe take the new password for the rest of the run, and their
//       PasswordState is cleared; an unknown scribe gets "Unknown user"
//   [Request <name>]  Error (host error message), Status, Body (empty, noroot,
//       badtoken, garbage, huge), HttpStatus, Delay (seconds), Files (comma list of
//       names in files/), SerialNo
//   [File <name>]  Encrypted, Size (announced), Name (listed name), Url (listed
//       URL), ListedEncrypted (the flag in the list), HttpStatus, Stall (seconds of silence halfway), Cut (close halfway),
//       Extra (bytes appended beyond the announced size)
//   [Update <path>]  for files in updates/ (served at /updates/<path>, no
//       credentials): HttpStatus, ShortOnce (the first answer is half the file),
//       CutOnceAfter (the first answer's connection drops after that many
//       bytes), Ranges (0: no ranges, ETag or Last-Modified), Delay (seconds
//       before the answer begins). Ranges and
//       If-Range are served; GET /served/<path> tells the body bytes sent.
//   [SignOn <tenant> <application>]  the identity provider below /sso/
//       (identity_provider.h)
class DevHost {
public:
    DevHost(std::string scenarioFolder, std::string certFolder, platform::DeploymentSettings settings);
    ~DevHost();
    DevHost(const DevHost&) = delete;
    DevHost& operator=(const DevHost&) = delete;

    // Listens on 127.0.0.1 (port 0: a free one) and serves in the background.
    int Start(int port = 0);
    void Stop();

    std::string BaseURL() const;
    const std::string& CaFile() const;
    std::vector<RecordedRequest> Requests() const;
    // Body bytes of updates/<path> sent so far.
    std::int64_t UpdateBytesServed(const std::string& path) const;
    void ClearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qx::devhost
