#pragma once
// `LoginSession`: the login window's state for the whole run (host, user, the values of the last
// Login, folders, flags), owned by `TFormQXLogin`. It holds the typed password in clear: never
// log or show it. `ServiceAddress` is where the host's requests go.
#include <string>

namespace qx {

// The login window's state for the whole run. Folders end with "/".
struct LoginSession {
    std::string HostURL, HostExtra; // the selected host entry, split at ";"
    std::string LoginID, Password, SiteCode, AuthType;
    // Values of the last successful Login response.
    std::string UserID, SerialNo, RemVersion, RemBuild, InstallURL, ClientExe, Doctor, DoctorOID;
    // Reported by a successful single sign-on.
    std::string TenantID, ClientID;
    std::string ProgramFolder, RootFolder, DataFolder, SettingsFile, SiteFolder, BinFolder;
    // The user's own qxlogin.ini, read over SettingsFile and written instead
    // of it; empty when SettingsFile can be written.
    std::string UserSettingsFile;
    // Where a stored password is kept: the user's own qxlogin.ini in
    // $XDG_CONFIG_HOME/orvalis/ (mode 0600), never a file others can read.
    std::string PasswordFile;
    std::string LangOption;
    std::string StoredPassword; // pre-fills the password box
    bool RememberMe = false;
    bool IsAdmin = false;
    bool TerminalServer = false;
    bool SettingsFileFound = false;
    // An error is shown; the next Next returns to the first page.
    bool BackPending = false;
};

// The service address of the host: HostURL + "/ovwebsvc/".
std::string ServiceAddress(const LoginSession& session);

} // namespace qx
