// Stands in for the user's web browser in the single sign-on tests: named by
// $BROWSER, it opens the sign-in address it is given and follows the identity
// provider's redirect back to the program, over loopback only.
//   QX_TEST_BROWSER_CA    CA file for the test host's https
//   QX_TEST_BROWSER_MODE  follow (default), ignore (never answers), exit:N (fails with status N),
//                         forge-first (first sends answers of another sign-in to the redirect address, then follows)
//   QX_TEST_BROWSER_LOG   file that receives the address it was given
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <string>

namespace {

size_t Collect(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One GET without following redirects; the Location, if any, in `location`.
long Get(const std::string& url, const char* ca, std::string& body, std::string& location)
{
    CURL* c = curl_easy_init();
    if (!c)
        return -1;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (ca && *ca)
        curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    long status = -1;
    if (curl_easy_perform(c) == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* redirect = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect);
        location = redirect ? redirect : "";
    }
    curl_easy_cleanup(c);
    return status;
}

// The redirect address named in the sign-in address, decoded.
std::string RedirectOf(const std::string& url)
{
    const std::string key = "redirect_uri=";
    const auto at = url.find(key);
    if (at == std::string::npos)
        return {};
    std::string out;
    for (std::size_t i = at + key.size(); i < url.size() && url[i] != '&'; ++i) {
        if (url[i] == '%' && i + 2 < url.size()) {
            out += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += url[i];
        }
    }
    return out;
}

bool Loopback(const std::string& url)
{
    return url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("https://127.0.0.1:", 0) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string url = argv[argc - 1];
    if (const char* log = std::getenv("QX_TEST_BROWSER_LOG")) {
        if (FILE* f = std::fopen(log, "w")) {
            std::fprintf(f, "%s\n", url.c_str());
            std::fclose(f);
        }
    }
    const std::string mode = std::getenv("QX_TEST_BROWSER_MODE") ? std::getenv("QX_TEST_BROWSER_MODE") : "follow";
    if (mode == "ignore")
        return 0;
    if (mode.rfind("exit:", 0) == 0)
        return std::atoi(mode.c_str() + 5);
    if (!Loopback(url)) {
        std::fprintf(stderr, "test browser: refusing %s\n", url.c_str());
        return 4;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (mode == "forge-first") {
        const std::string redirect = RedirectOf(url);
        if (!Loopback(redirect))
            return 6;
        for (const char* forged : {"?error=access_denied&error_description=forged&state=forged",
                                   "?code=forged&state=forged", "?code=forged"}) {
            std::string ignoredBody, ignoredLocation;
            Get(redirect + forged, nullptr, ignoredBody, ignoredLocation);
        }
    }
    std::string body, location;
    const long status = Get(url, std::getenv("QX_TEST_BROWSER_CA"), body, location);
    if (status < 300 || status >= 400 || !Loopback(location)) {
        // A real browser would show the page and wait for the user.
        std::fprintf(stderr, "test browser: %ld %s\n", status, body.c_str());
        return 0;
    }
    std::string page, ignored;
    const long answered = Get(location, nullptr, page, ignored);
    return answered == 200 ? 0 : 5;
}
