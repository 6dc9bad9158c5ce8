/*
 * Turns the site's ini file into the firewall, proxy and install address values that a transport
 * is built from, reading each key on its own so that a missing one leaves the others untouched.
 */
#include "update/fetch/connection_settings.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/ini_file.h"

namespace qx::update {

ConnectionSettings ConnectionSettings::Read(const std::string& adsIni)
{
    ConnectionSettings s;
    if (!FileFound(adsIni))
        return s;
    using platform::ReadProfileInt;
    using platform::ReadProfileString;
    // Upper-cased so that the field holds one spelling whatever case the site wrote: "Basic" in
    // the file and the default both give "BASIC".
    s.authScheme = UpperText(ReadProfileString(adsIni, "firewall", "AuthScheme", "BASIC"));
    s.firewallHost = ReadProfileString(adsIni, "Firewall", "host", "");
    s.firewallPort = ReadProfileInt(adsIni, "Firewall", "port", 80);
    s.firewallUser = ReadProfileString(adsIni, "Firewall", "user", "");
    s.firewallPassword = ReadProfileString(adsIni, "Firewall", "password", "");
    s.proxyHost = ReadProfileString(adsIni, "proxy", "host", "");
    s.proxyPort = ReadProfileInt(adsIni, "proxy", "port", 80);
    s.proxyUser = ReadProfileString(adsIni, "proxy", "user", "");
    s.proxyPassword = ReadProfileString(adsIni, "proxy", "password", "");
    s.installURL = ReadProfileString(adsIni, "tessanet", "InstallURL", "");
    return s;
}

} // namespace qx::update
