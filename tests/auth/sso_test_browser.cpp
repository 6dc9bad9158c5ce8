// Stands in for the user's web browser in the single sign-on tests: named by
// $BROWSER, it opens the page it is given (a file:// address), follows the
// page's refresh to the sign-in address and the identity provider's redirect
// back to the program, over loopback only.
//   QX_TEST_BROWSER_CA    CA file for the test host's https
//   QX_TEST_BROWSER_MODE  follow (default), ignore (never answers), exit:N (fails with status N),
//                         forge-first (first sends answers of another sign-in to the redirect address, then follows),
//                         slow:N (first opens N connections to the redirect address that send "GET /?x" and then
//                         a byte every 2 seconds, keeps them open, then follows)
//   QX_TEST_BROWSER_LOG   file that receives, one per line: "argv:" and its arguments; "page:" the page file's
//                         mode, its folder's mode and owner; "address:" the address the page leads to
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

std::string PercentDecoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string HtmlDecoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        for (const auto& [entity, c] : {std::pair<const char*, char>{"&amp;", '&'},
                                        {"&quot;", '"'},
                                        {"&lt;", '<'},
                                        {"&gt;", '>'},
                                        {"&#39;", '\''}})
            if (text.compare(i, std::strlen(entity), entity) == 0) {
                out += c;
                i += std::strlen(entity) - 1;
                replaced = true;
                break;
            }
        if (!replaced)
            out += text[i];
    }
    return out;
}

// The address the page's refresh leads to, as a browser reads it.
std::string RefreshTarget(const std::string& page)
{
    const std::string mark = "http-equiv=\"refresh\" content=\"0;url=";
    const auto at = page.find(mark);
    if (at == std::string::npos)
        return {};
    const auto end = page.find('"', at + mark.size());
    return HtmlDecoded(page.substr(at + mark.size(), end - at - mark.size()));
}

std::string Mode(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    char text[32];
    std::snprintf(text, sizeof text, "%s%04o",
                  S_ISREG(st.st_mode)   ? "file"
                  : S_ISDIR(st.st_mode) ? "dir"
                                        : "other",
                  static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

// Connections that send the start of a request and then a byte every 2 seconds.
class SlowConnections {
public:
    SlowConnections(const std::string& redirect, int count)
    {
        const int port = std::atoi(redirect.c_str() + std::strlen("http://127.0.0.1:"));
        for (int i = 0; i < count; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                ::send(s, "GET /?x", 7, MSG_NOSIGNAL);
            sockets_.push_back(s);
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                for (int tick = 0; tick < 20 && !stop_; ++tick)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                for (int s : sockets_)
                    ::send(s, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // all taken in before the honest request
    }
    ~SlowConnections()
    {
        stop_ = true;
        thread_.join();
        for (int s : sockets_)
            ::close(s);
    }

private:
    std::vector<int> sockets_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string given = argv[argc - 1];
    std::string url, pageState;
    if (given.rfind("file://", 0) == 0) {
        const std::string path = PercentDecoded(given.substr(7));
        std::ifstream in(path);
        std::stringstream page;
        page << in.rdbuf();
        url = RefreshTarget(page.str());
        struct stat folder {};
        const std::string folderPath = path.substr(0, path.rfind('/'));
        ::lstat(folderPath.c_str(), &folder);
        pageState = Mode(path) + " " + Mode(folderPath) + " uid" + std::to_string(folder.st_uid);
    } else {
        url = given;
    }
    if (const char* log = std::getenv("QX_TEST_BROWSER_LOG")) {
        if (FILE* f = std::fopen(log, "w")) {
            std::fprintf(f, "argv:");
            for (int i = 0; i < argc; ++i)
                std::fprintf(f, " %s", argv[i]);
            std::fprintf(f, "\npage: %s\naddress: %s\n", pageState.c_str(), url.c_str());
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
    std::unique_ptr<SlowConnections> slow;
    if (mode.rfind("slow:", 0) == 0) {
        const std::string redirect = RedirectOf(url);
        if (!Loopback(redirect))
            return 6;
        slow = std::make_unique<SlowConnections>(redirect, std::atoi(mode.c_str() + 5));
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
