// What the single sign-on does on this machine: the redirect listener that
// anything on the machine can reach, and the page handed to the browser.
#include "auth/sso/hand_off_page.h"
#include "auth/sso/loopback_receiver.h"
#include "auth/sso/redirect_request.h"
#include "platform/error.h"
#include "platform/folders.h"
#include "support/test_support.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::test {
namespace {

using namespace std::chrono_literals;
using sso::LoopbackReceiver;
using sso::ReceiverLimits;
using ::testing::HasSubstr;

// The state that every receiver in these tests is built with. It holds only letters, digits, '-'
// and '_', so it can go into a query without percent-encoding.
const char kState[] = "Zq3-state-of-this-sign-in_0123456789abcd";

// One client connection to the listener, closed with the object.
class Client {
public:
    explicit Client(const LoopbackReceiver& receiver)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(receiver.RedirectURI().c_str() + 17)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This succeeds once the kernel has queued the connection, so it does not show that the
        // receiver has accepted it yet.
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() { ::close(fd_); }
    // The listener may already have closed the connection. Without MSG_NOSIGNAL such a send would
    // raise SIGPIPE and end the whole test program.
    void Send(const std::string& data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
    // All the listener sends until it closes, or what came within `limit`.
    std::string Receive(std::chrono::seconds limit = 10s)
    {
        // The timeout applies to each recv, so every piece that arrives starts it afresh.
        timeval tv{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // Zero is an orderly close. A reset counts as closed too, since a listener that
                // closes with bytes unread, or gets more bytes afterwards, makes the kernel send
                // one. A timeout leaves this false.
                closed_ = n == 0 || errno == ECONNRESET;
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Tells something only after Receive, which is what sets it.
    bool Closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
};

std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Reads until the listener closes, so when this returns within the limit the request has been
// dealt with and the tests can poll Wait(0ms) straight away.
std::string Ask(const LoopbackReceiver& receiver, const std::string& request)
{
    Client c(receiver);
    c.Send(request);
    return c.Receive();
}

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(LoopbackReceiver, AnswersOnlyARequestWithThisSignInsState)
{
    LoopbackReceiver receiver(kState);
    const std::string state = std::string("state=") + kState;
    // A code or an error with a missing, wrong or repeated state gets 400, and so does a repeated
    // code. The right state with neither a code nor an error gets 404, like an unknown path.
    const struct {
        std::string request, status;
    } cases[] = {
        {Get("/?code=c1&state=forged"), "HTTP/1.1 400 Bad Request"},
        {Get("/?code=c1"), "HTTP/1.1 400 Bad Request"},
        {Get("/?error=access_denied&state=forged"), "HTTP/1.1 400 Bad Request"},
        {Get("/?code=c1&" + state + "&state=forged"), "HTTP/1.1 400 Bad Request"}, // which one counts?
        {Get("/?code=c1&code=c2&" + state), "HTTP/1.1 400 Bad Request"},
        {Get("/?" + state), "HTTP/1.1 404 Not Found"},
        {Get("/favicon.ico"), "HTTP/1.1 404 Not Found"},
        {Get("/other?code=c1&" + state), "HTTP/1.1 404 Not Found"},
        {"POST /?code=c1&" + state + " HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {Get("/?x=" + std::string(9000, 'a')), "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    // One receiver takes all the cases in turn, so this also checks that a rejected request
    // neither ends the listening nor spoils the real answer sent after the loop.
    for (const auto& c : cases) {
        EXPECT_EQ(StatusLine(Ask(receiver, c.request)), c.status) << c.request.substr(0, 80);
        EXPECT_FALSE(receiver.Wait(0ms)) << c.request.substr(0, 80);
    }
    // %2B must become '+' and a bare '+' a space, giving "the+code 1". Decoding in the wrong order
    // would turn both into spaces. The additional session_state parameter must do no harm.
    const std::string answered = Ask(receiver, Get("/?code=the%2Bcode+1&" + state + "&session_state=s"));
    EXPECT_EQ(StatusLine(answered), "HTTP/1.1 200 OK");
    EXPECT_THAT(answered, HasSubstr("Cache-Control: no-store"));
    EXPECT_THAT(answered, HasSubstr("Answer received"));
    const auto answer = receiver.Wait(0ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, "the+code 1");
    EXPECT_EQ(answer->state, kState);
    EXPECT_EQ(answer->error, "");

    // The first answer holds.
    EXPECT_THAT(Ask(receiver, Get("/?error=access_denied&" + state)), HasSubstr("Already answered"));
    // Wait does not use the answer up: a second call still returns the first code, and the later
    // error has not replaced it.
    EXPECT_EQ(receiver.Wait(0ms)->code, "the+code 1");
}

TEST(LoopbackReceiver, ARefusalCountsOnlyWithTheRightState)
{
    LoopbackReceiver receiver(kState);
    Ask(receiver, Get("/?error=access_denied&error_description=forged&state=other"));
    // A refusal with another state must leave the receiver waiting, or it would end a sign-in it
    // does not belong to.
    EXPECT_FALSE(receiver.Wait(0ms));
    Ask(receiver, Get(std::string("/?error=access_denied&error_description=no+thanks&state=") + kState));
    const auto answer = receiver.Wait(0ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, "access_denied");
    EXPECT_EQ(answer->errorDescription, "no thanks");
    EXPECT_EQ(answer->code, "");
}

TEST(LoopbackReceiver, StalledConnectionsNeverDelayAnother)
{
    // A long deadline: only multiplexing lets the honest request through.
    ReceiverLimits limits;
    limits.connectionDeadline = 60s;
    LoopbackReceiver receiver(kState, limits);
    // Client closes its descriptor when destroyed, so a copy would close it twice. Holding
    // pointers lets the vector grow without copying clients.
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<Client>(receiver));
        // Stops some requests inside the method and others inside the target, so both kinds of
        // unfinished request line are held open.
        stalled.back()->Send(i % 2 ? "GET /?x" : "G");
    }
    Client honest(receiver);
    honest.Send(Get(std::string("/?code=c&state=") + kState));
    // Five seconds is far below the 60 s deadline, so the reply cannot be owed to the stalled
    // connections having expired first.
    EXPECT_EQ(StatusLine(honest.Receive(5s)), "HTTP/1.1 200 OK");
    EXPECT_TRUE(receiver.Wait(0ms));
}

TEST(LoopbackReceiver, ConnectionsThatDoNotFinishTheirRequestInTimeAreClosed)
{
    ReceiverLimits limits;
    limits.connectionDeadline = 400ms;
    LoopbackReceiver receiver(kState, limits);
    Client idle(receiver);
    Client trickling(receiver);
    trickling.Send("GET /?x");
    const auto started = std::chrono::steady_clock::now();
    // A byte now and then does not extend the deadline.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        trickling.Send("x");
    }
    // An overdue connection is closed without any reply, not even an error status.
    EXPECT_EQ(trickling.Receive(10s), "");
    EXPECT_TRUE(trickling.Closed());
    EXPECT_EQ(idle.Receive(10s), "");
    EXPECT_TRUE(idle.Closed());
    // Nine seconds is less than a single 10 s receive timeout, so the test also fails here if
    // either Receive merely ran out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
}

TEST(LoopbackReceiver, RefusesWhenBusyInsteadOfQueueing)
{
    ReceiverLimits limits;
    // Keeps the two unfinished requests from expiring, so both places stay taken while the third
    // client asks.
    limits.connectionDeadline = 60s;
    limits.maxConnections = 2;
    LoopbackReceiver receiver(kState, limits);
    Client first(receiver), second(receiver);
    first.Send("GET /?x");
    second.Send("GET /?x");
    std::this_thread::sleep_for(200ms); // both taken in
    Client third(receiver);
    third.Send(Get(std::string("/?code=c&state=") + kState));
    EXPECT_EQ(StatusLine(third.Receive(5s)), "HTTP/1.1 503 Service Unavailable");
    // The refused request carried a code and the right state, yet it must not be taken as the
    // answer.
    EXPECT_FALSE(receiver.Wait(0ms));
}

TEST(RedirectRequest, ParsesTheRequestLineAndDecodesTheQuery)
{
    // Zero means that the blank line ending the head has not arrived yet.
    EXPECT_EQ(sso::RequestHeadLength("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
    // 16 bytes of request line, 9 of Host header and 2 for the blank line make 27; what follows is
    // not counted. The next case shows that bare line feeds end a head too.
    EXPECT_EQ(sso::RequestHeadLength("GET / HTTP/1.1\r\nHost: x\r\n\r\nrest"), 27u);
    EXPECT_EQ(sso::RequestHeadLength("GET / HTTP/1.0\n\n"), 16u);
    // The query is split before it is decoded, so the %3D in "v%3D1+2" stays part of the value
    // "v=1 2". An invalid escape is kept as written and the fragment is dropped.
    const auto r = sso::ParseRequestHead("GET /a%20b?k=v%3D1+2&flag&=empty&bad=%zz#frag HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->path, "/a b");
    const std::vector<std::pair<std::string, std::string>> query{
        {"k", "v=1 2"}, {"flag", ""}, {"", "empty"}, {"bad", "%zz"}};
    EXPECT_EQ(r->query, query);
    // In turn: no target, two spaces, a lower-case method, a target without a leading slash, a
    // protocol other than HTTP, and a word too many.
    for (const char* bad : {"GET\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n", "get / HTTP/1.1\r\n\r\n",
                            "GET x HTTP/1.1\r\n\r\n", "GET / FTP\r\n\r\n", "GET / HTTP/1.1 x\r\n\r\n"})
        EXPECT_FALSE(sso::ParseRequestHead(bad)) << bad;
}

// The page handed to the browser.
class HandOffPageTest : public ::testing::Test {
protected:
    // Returns the permission bits as a decimal string, so 0600 reads "384"; compare it with
    // std::to_string of the octal value. lstat reports on a link itself, not on its target.
    std::string Mode(const std::string& path)
    {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_mode & 07777) : "missing";
    }
    TempDir dir;
};

TEST_F(HandOffPageTest, PrivateFileInAPrivateFolderRemovedAfterwards)
{
    const std::string url = "https://idp.example/authorize?client_id=a&state=S1&nonce=N1&code_challenge=C1";
    // Declared outside the block so that the path can still be checked once the page object is
    // gone.
    std::string path;
    {
        const sso::HandOffPage page(dir.Path(), url);
        path = page.Path();
        EXPECT_EQ(path.rfind(dir / "orvalis-sign-in/sign-in-", 0), 0u) << path;
        EXPECT_EQ(page.FileURL(), "file://" + path);
        EXPECT_EQ(Mode(path), std::to_string(0600));
        EXPECT_EQ(Mode(dir / "orvalis-sign-in"), std::to_string(0700));
        const std::string html = ReadFile(path);
        EXPECT_THAT(html, HasSubstr("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"));
        EXPECT_THAT(html, HasSubstr("<a href=\"" + url + "\">"));
    }
    EXPECT_FALSE(Exists(path));
    // The folder goes as well, because nothing else was left in it.
    EXPECT_FALSE(Exists(dir / "orvalis-sign-in"));
}

TEST_F(HandOffPageTest, ALoosenedFolderIsTightenedAndALinkRefused)
{
    ::mkdir((dir / "orvalis-sign-in").c_str(), 0755);
    // A file the page did not create keeps the folder from being empty when the page is destroyed.
    WriteFile(dir / "orvalis-sign-in/other", "kept");
    {
        const sso::HandOffPage page(dir.Path(), "https://idp.example/a");
        EXPECT_EQ(Mode(dir / "orvalis-sign-in"), std::to_string(0700));
    }
    EXPECT_EQ(ReadFile(dir / "orvalis-sign-in/other"), "kept"); // a folder in use stays

    std::filesystem::create_directories(dir / "elsewhere/target");
    // The link stands where the page's folder would be. Following it would put the page into a
    // directory chosen by whoever made the link.
    std::filesystem::create_directory_symlink(dir / "elsewhere/target", dir / "elsewhere/orvalis-sign-in");
    EXPECT_THAT(ErrorOf([&] { sso::HandOffPage page(dir / "elsewhere", "https://idp.example/a"); }),
                HasSubstr("The sign-in page cannot be handed to the web browser"));
    // The refusal has to come before anything is written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere/target"));
}

TEST_F(HandOffPageTest, AnotherUsersFolderIsRefused)
{
    // Only a privileged process can give a folder to another user.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder away";
    ::mkdir((dir / "orvalis-sign-in").c_str(), 0700);
    // The mode is already 0700, so the owner is the only thing left to object to.
    ASSERT_EQ(::chown((dir / "orvalis-sign-in").c_str(), 65534, 65534), 0);
    EXPECT_THAT(ErrorOf([&] { sso::HandOffPage page(dir.Path(), "https://idp.example/a"); }),
                HasSubstr("belongs to another user"));
}

TEST(HandOffHtml, TheAddressCannotLeaveItsAttribute)
{
    const struct {
        const char *url, *written;
    } cases[] = {
        {"https://a/x?p=1&q=2", "https://a/x?p=1&q=2"},
        {"https://a/x?p=\"><script>", "https://a/x?p=%22%3E%3Cscript%3E"},
        {"https://a/x?p='1 2'", "https://a/x?p=%271%202%27"},
        {"https://a/x?p=1&lt;&#9;&amp", "https://a/x?p=1&amp;lt;&amp;#9;&amp;amp"},
        {"https://a/x?not=1&not_x&copyright=1&copy=2&state=s",
         "https://a/x?not=1&amp;not_x&copyright=1&copy=2&state=s"},
        {"https://a/\xc3\xa4", "https://a/%C3%A4"},
    };
    for (const auto& c : cases) {
        const std::string html = sso::HandOffHtml(c.url);
        EXPECT_THAT(html, HasSubstr(std::string("content=\"0;url=") + c.written + "\">")) << c.url;
        EXPECT_THAT(html, HasSubstr(std::string("<a href=\"") + c.written + "\">")) << c.url;
    }
}

// Sets environment variables for the lifetime of the object.
class ScopedEnv {
public:
    void Set(const char* name, const std::string& value)
    {
        const char* old = std::getenv(name);
        // The old value is copied before setenv, which may invalidate the pointer from getenv. An
        // empty optional marks a variable that was unset, as distinct from one set to an empty
        // string.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // Goes backwards so that, for a name set twice, the value saved first is restored last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HandOffPageTest, ConfinedBrowsersAreRecognised)
{
    ScopedEnv env;
    const std::string bin = dir / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"flatpak", "plainbrowser", "xdg-open"}) {
        WriteFile(bin + "/" + name, "#!/bin/sh\n");
        ::chmod((bin + "/" + name).c_str(), 0755);
    }
    std::filesystem::create_symlink(bin + "/flatpak", bin + "/firefox");
    // With only this folder on PATH, the browsers installed on the machine cannot affect the
    // results, and "missing" is really not found.
    env.Set("PATH", bin);
    EXPECT_TRUE(sso::IsConfinedBrowser("flatpak"));
    EXPECT_TRUE(sso::IsConfinedBrowser("firefox")); // a link to flatpak
    EXPECT_TRUE(sso::IsConfinedBrowser("/snap/bin/firefox"));
    EXPECT_FALSE(sso::IsConfinedBrowser("plainbrowser"));
    EXPECT_FALSE(sso::IsConfinedBrowser("missing"));

    // xdg-open: the desktop entry that opens web pages decides.
    env.Set("XDG_CONFIG_HOME", dir / "config");
    // The test creates nothing here, so the machine's own default applications stay out of the
    // decision.
    env.Set("XDG_CONFIG_DIRS", dir / "nowhere");
    env.Set("XDG_DATA_HOME", dir / "data");
    env.Set("XDG_DATA_DIRS", dir / "share");
    for (const char* folder : {"config", "data/applications", "share/applications"})
        std::filesystem::create_directories(dir / folder);
    WriteFile(dir / "config/mimeapps.list",
              "[Default Applications]\ntext/html=firefox_firefox.desktop;other.desktop\n");
    // This entry lies in a shared data folder. The one written later under XDG_DATA_HOME has the
    // same name and must win over it, turning the result from confined to not confined.
    WriteFile(dir / "share/applications/firefox_firefox.desktop", "[Desktop Entry]\nExec=/snap/bin/firefox %u\n");
    EXPECT_TRUE(sso::IsConfinedBrowser("xdg-open"));
    WriteFile(dir / "data/applications/firefox_firefox.desktop", "[Desktop Entry]\nExec=plainbrowser %u\n");
    EXPECT_FALSE(sso::IsConfinedBrowser("xdg-open")); // the user's own entry comes first
    // The answer changes with the file, so the entry has to be read anew on each call.
    WriteFile(dir / "data/applications/firefox_firefox.desktop",
              "[Desktop Entry]\nExec=flatpak run org.mozilla.firefox @@u %u @@\n");
    EXPECT_TRUE(sso::IsConfinedBrowser("xdg-open"));
}

TEST_F(HandOffPageTest, ConfinedBrowsersGetTheDownloadFolderElseTheHome)
{
    ScopedEnv env;
    env.Set("HOME", dir / "home");
    env.Set("XDG_CONFIG_HOME", dir / "home/.config");
    env.Set("XDG_RUNTIME_DIR", dir / "runtime");
    ::mkdir((dir / "runtime").c_str(), 0700);
    std::filesystem::create_directories(dir / "home/.config");
    ::unsetenv("XDG_DOWNLOAD_DIR");
    EXPECT_EQ(sso::HandOffBase(false), dir / "runtime/");
    EXPECT_EQ(sso::HandOffBase(true), dir / "home/");
    std::filesystem::create_directories(dir / "home/Downloads");
    EXPECT_EQ(sso::HandOffBase(true), dir / "home/Downloads/");
    WriteFile(dir / "home/.config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Hol\"\n");
    // The configured folder still overrides the default: although Downloads exists by now, the
    // result falls back to the home folder and not to Downloads.
    EXPECT_EQ(sso::HandOffBase(true), dir / "home/"); // named but missing
    std::filesystem::create_directories(dir / "home/Hol");
    EXPECT_EQ(sso::HandOffBase(true), dir / "home/Hol/");
}

} // namespace
} // namespace qx::test
