/*
 * Puts a translated sentence for the user in front of an exchange's technical error text, chosen
 * by the kind of error. The host name is taken from the address for the sentence, while a
 * malformed address is shown whole.
 */
#include "common/failure_text.h"

#include "common/text.h"
#include "common/translation.h"
#include "net/transport.h"

namespace qx {

namespace {

bool IsWebAddress(const std::string& url)
{
    auto starts = [&](const char* prefix) {
        for (std::size_t i = 0; prefix[i]; ++i)
            if (i >= url.size() || std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
                return false;
        return true;
    };
    return starts("https://") || starts("http://");
}

} // namespace

std::string TextForPeople(const Error& e, const std::string& url, const char* domain)
{
    const std::string host = net::HostOf(url);
    std::string lead;
    switch (e.Kind()) {
    case ErrorKind::Tls:
        lead = Format(Translate(domain, "The secure connection to %s failed: its certificate is not trusted here. "
                                        "Check the CABundle setting in deployment.ini."),
                      {host});
        break;
    case ErrorKind::Network:
        lead = Format(
            Translate(domain, "The host %s cannot be reached. Check the host URL and the network connection."), {host});
        break;
    case ErrorKind::TimedOut: lead = Format(Translate(domain, "The host %s did not answer in time."), {host}); break;
    case ErrorKind::Refused:
        if (!IsWebAddress(url))
            lead = Format(Translate(domain, "\"%s\" is not a host URL: it must begin with https://."), {url});
        break;
    default: break;
    }
    // An empty lead means the kind has no sentence, or a refusal came for a proper web address:
    // the error's own text then stands alone.
    return lead.empty() ? std::string(e.what()) : lead + "\r\n" + e.what();
}

} // namespace qx
