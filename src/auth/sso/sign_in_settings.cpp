/*
 * Reads the sign-in options from one INI section over the defaults of SignInSettings, builds the
 * address of the discovery document and formats a time stamp as local text. The three functions
 * share no state. An authority read by the first may carry the tenant mark that DiscoveryURL fills
 * in.
 */
#include "auth/sso/sign_in_settings.h"

#include "platform/ini_file.h"

#include <cstdio>
#include <ctime>

namespace qx::sso {

SignInSettings ReadSignInSettings(const std::string& file)
{
    SignInSettings s;
    auto get = [&](const char* key) { return platform::ReadProfileString(file, "Deployment", key, std::string()); };
    if (std::string a = get("AuthorityURL"); !a.empty())
        s.authority = a;
    s.caBundle = get("CABundle");
    s.allowPlainHttp = platform::ParseProfileInt(get("AllowPlainHttp"), 0) == 1;
    // A number outside 1 to 3600 leaves the default of 300 in place: 7200 is dropped, not cut down
    // to 3600.
    const int timeout = platform::ParseProfileInt(get("SignInTimeout"), 300);
    if (timeout > 0 && timeout <= 3600)
        s.timeoutSeconds = timeout;
    return s;
}

std::string DiscoveryURL(const std::string& authority, const std::string& tenant)
{
    std::string url = authority;
    const std::string mark = "{tenant}";
    if (url.find(mark) != std::string::npos) {
        // The search goes on behind the inserted tenant, so a tenant that itself contains the mark
        // cannot keep the loop running.
        for (auto pos = url.find(mark); pos != std::string::npos; pos = url.find(mark, pos + tenant.size()))
            url.replace(pos, mark.size(), tenant);
        return url;
    }
    if (url.empty() || url.back() != '/')
        url += '/';
    return url + tenant + "/v2.0/.well-known/openid-configuration";
}

std::string DateTimeText(std::int64_t unixSeconds)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm))
        return {};
    char buf[64];
    if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0)
        std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
    else
        std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

} // namespace qx::sso
