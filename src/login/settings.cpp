#include "login/settings.h"

#include "common/fileops.h"
#include "common/install_tree.h"
#include "common/password.h"
#include "common/text.h"
#include "platform/error.h"
#include "platform/folder_index.h"
#include "platform/folders.h"
#include "platform/ini_file.h"
#include "protocol/host_text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace qx {

std::string ServiceAddress(const LoginSession& session) { return session.HostURL + "/ovwebsvc/"; }

std::optional<std::string> FindRootFolder(const std::string& programFolder)
{
    static const std::string kCommon = "/COMMON/";
    const std::string folder = AddBackslash(programFolder);
    for (std::size_t i = 0; i + kCommon.size() <= folder.size(); ++i) {
        bool equal = true;
        for (std::size_t k = 0; k < kCommon.size() && equal; ++k) {
            char c = folder[i + k];
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 32);
            equal = c == kCommon[k];
        }
        if (equal)
            return folder.substr(0, i + 1);
    }
    return std::nullopt;
}

namespace {

constexpr const char* kMain = "Main";
constexpr const char* kItems = "Items";

// Scrambled form kept in the file: the host-code-page bytes of the password,
// as the Windows program stored them.
std::string UnscramblePass(const std::string& stored)
{
    if (stored.empty())
        return {};
    return HostCodePage().ToUtf8(ScrambleText(stored));
}

std::string ScramblePass(const std::string& password)
{
    if (password.empty())
        return {};
    return ScrambleText(HostCodePage().FromUtf8(password));
}

// The file a settings path names in the end: a link (the package's link to
// /etc/orvalis/qxlogin.ini) is followed, so that writing keeps it a link.
std::string RealSettingsFile(const std::string& file)
{
    const std::string named = platform::ResolvePath(file);
    char real[PATH_MAX];
    if (::realpath(named.c_str(), real))
        return real;
    return named;
}

std::string ReadText(const std::string& file)
{
    std::string text;
    if (file.empty() || !platform::ReadWholeFile(platform::ResolvePath(file), text))
        text.clear();
    return text;
}

} // namespace

std::string UserSettingsFileFor(const std::string& settingsFile)
{
    // The package's file holds the administrator's defaults for everybody,
    // root included: nobody's choices (or stored password) land there.
    if (!IsPackagedProgramFolder(ExtractFolder(settingsFile)) &&
        WritableFolder(ExtractFolder(RealSettingsFile(settingsFile))))
        return {};
    return PrivateSettingsFile();
}

std::string PrivateSettingsFile() { return AddBackslash(platform::ConfigHome()) + "orvalis/qxlogin.ini"; }

bool SettingsFound(const LoginSession& s)
{
    return FileFound(s.SettingsFile) || (!s.UserSettingsFile.empty() && FileFound(s.UserSettingsFile));
}

LoadedSettings LoadSettings(LoginSession& s)
{
    // One read of each file; every value looked up in their texts, the user's first.
    const std::string defaults = ReadText(s.SettingsFile);
    const std::string own = ReadText(s.UserSettingsFile);
    auto value = [&](const char* section, const std::string& key, const std::string& fallback = "") {
        if (auto v = platform::FindProfileValue(own, section, key))
            return *v;
        return platform::FindProfileValue(defaults, section, key).value_or(fallback);
    };
    // The host list is one whole: numbering from one file, entries from the same.
    const std::string& hostText = platform::FindProfileValue(own, kMain, "NumItems") ? own : defaults;
    LoadedSettings out;
    s.RememberMe = platform::ParseProfileInt(value(kMain, "RememberMe"), 0) != 0;
    out.rememberMe = s.RememberMe;
    s.AuthType.clear();
    if (s.RememberMe) {
        s.LoginID = value(kMain, "User");
        s.SiteCode = value(kMain, "SiteCode");
        out.user = s.LoginID;
        out.siteCode = s.SiteCode;
        s.AuthType = value(kMain, "AuthType", "BASIC");
    }
    const int numItems =
        platform::ParseProfileInt(platform::FindProfileValue(hostText, kMain, "NumItems").value_or(""), 0);
    const std::string selection = value(kMain, "Selection");
    (void)value(kMain, "SerialNo"); // read, never used
    try {
        // A stored password is the user's own: never taken from a file others can read.
        const std::string passText = s.PasswordFile == s.UserSettingsFile ? own : ReadText(s.PasswordFile);
        s.StoredPassword = UnscramblePass(platform::FindProfileValue(passText, kMain, "pass").value_or(""));
    } catch (const Error&) {
        // Without a scramble key the stored password cannot be read; the
        // sign-in names the missing setting when it needs it.
        s.StoredPassword.clear();
    }
    s.SettingsFileFound = true;
    for (int i = 1; i <= numItems; ++i) {
        std::string entry = platform::FindProfileValue(hostText, kItems, std::to_string(i)).value_or("");
        if (!entry.empty())
            out.hosts.push_back(std::move(entry));
    }
    if (numItems > 0 && !selection.empty()) {
        const std::string wanted = UpperText(selection);
        for (std::size_t i = 0; i < out.hosts.size(); ++i)
            if (UpperText(out.hosts[i]) == wanted) {
                out.selected = static_cast<int>(i);
                break;
            }
    }
    return out;
}

void SaveSettings(LoginSession& s, const WindowSettings& w)
{
    std::string file;
    if (!s.UserSettingsFile.empty()) {
        file = s.UserSettingsFile;
        MakePrivateFolders(ExtractFolder(file));
    } else {
        file = RealSettingsFile(s.SettingsFile);
        if (!WritableFolder(ExtractFolder(file)))
            return;
    }
    const bool autoLogin = FileFound(s.ProgramFolder + "autologin.flg");
    auto write = [&](const char* section, const std::string& key, const std::string& v) {
        platform::WriteProfileString(file, section, key, v);
    };
    if (!s.TerminalServer)
        write(kMain, "sitecode", s.SiteCode);
    s.RememberMe = w.rememberMe;
    if (w.rememberMe) {
        write(kMain, "user", TrimRightText(w.user));
        write(kMain, "sitecode", TrimRightText(w.siteCode));
    }
    const bool hasSelection = w.selected >= 0 && static_cast<std::size_t>(w.selected) < w.hosts.size();
    write(kMain, "selection", hasSelection ? w.hosts[static_cast<std::size_t>(w.selected)] : std::string());
    write(kMain, "serialno", s.SerialNo);
    write(kMain, "authtype", s.AuthType);
    write(kMain, "rememberme", w.rememberMe ? "1" : "0");
    if (autoLogin && !s.PasswordFile.empty()) {
        MakePrivateFolders(ExtractFolder(s.PasswordFile));
        platform::WriteProfileString(s.PasswordFile, kMain, "pass", ScramblePass(w.password));
        // Readable by this user alone, whatever the umask or the folder's mode.
        if (::chmod(s.PasswordFile.c_str(), 0600) != 0)
            throw Error("Unable to protect " + s.PasswordFile + " (" + std::strerror(errno) + ")",
                        ErrorKind::FileSystem, errno);
    }
    write(kMain, "numitems", std::to_string(w.hosts.size()));
    for (std::size_t i = 0; i < w.hosts.size(); ++i)
        write(kItems, std::to_string(i + 1), w.hosts[i]);
}

} // namespace qx
