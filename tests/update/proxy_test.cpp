// Downloads through the proxy and firewall settings of the site's ads.ini.
#include "support/host_fixture.h"
#include "tiny_proxy.h"
#include "update/fetch/connection_settings.h"
#include "update/fetch/downloader.h"

#include "common/fileops.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

namespace qx::update {
namespace {

using test::TinyProxy;

// StopRequested answers false throughout, so a fetch in these tests is not cut short by its
// observer: it ends with the bytes or with an error.
struct NullObserver : TransferObserver {
    void Progress(std::int64_t, std::int64_t) override {}
    bool StopRequested() override { return false; }
};

class ProxyTest : public test::HostTest {
protected:
    void SetUp() override
    {
        StartHost("");
        // The path below scenario/ repeats the URL path that Fetch asks for, /updates/1/2/. Change
        // one without the other and the host has no a.dat at that address.
        MakeFolder(dir / "scenario/updates/1/2/");
        test::WriteFile(dir / "scenario/updates/1/2/a.dat", "through the proxy");
        MakeFolder(dir / "out/");
    }
    // Downloads a.dat with the settings of an ads.ini text.
    std::string Fetch(const std::string& adsIni)
    {
        // The settings file is written anew on each call, so one test can fetch several times with
        // different settings.
        test::WriteFile(dir / "ads.ini", adsIni);
        Downloader d(ConnectionSettings::Read(dir / "ads.ini"), host->BaseURL() + "/updates/1/2/", dir / "out/");
        NullObserver observer;
        const auto body = d.Fetch("a.dat", 0, -1, observer);
        // The fetched body gets its final name in out/ here. When d.Fetch throws, this step is
        // skipped, which is why the failure tests can expect that out/a.dat does not exist.
        d.Place(body, "a.dat", 0);
        return test::ReadFile(dir / "out/a.dat");
    }
    std::string HostPort() const { return host->BaseURL().substr(std::string("https://").size()); }
};

TEST_F(ProxyTest, SettingsDefaultsAndCase)
{
    // A missing file is no error: the ports come back as 0 and the scheme as an empty string.
    EXPECT_EQ(ConnectionSettings::Read(dir / "missing.ini").proxyPort, 0);
    EXPECT_EQ(ConnectionSettings::Read(dir / "missing.ini").firewallPort, 0);
    EXPECT_EQ(ConnectionSettings::Read(dir / "missing.ini").authScheme, "");
    // Sections and keys are written in mixed case on purpose, and the firewall has a host but no
    // port. Naming the host is what turns the port from 0 into the default of 80 expected below.
    test::WriteFile(dir / "ads.ini", "[FIREWALL]\r\nauthscheme=digest\r\nHost=fw\r\n[Proxy]\r\nPORT=3128\r\n");
    const auto s = ConnectionSettings::Read(dir / "ads.ini");
    // The value is normalised too: digest in the file is read as DIGEST.
    EXPECT_EQ(s.authScheme, "DIGEST");
    EXPECT_EQ(s.firewallHost, "fw");
    EXPECT_EQ(s.firewallPort, 80);
    EXPECT_EQ(s.proxyPort, 3128);
}

TEST_F(ProxyTest, HttpProxyWithBasic)
{
    TinyProxy proxy(TinyProxy::Kind::Http, "alice", "s3cret");
    EXPECT_EQ(Fetch("[proxy]\r\nhost=127.0.0.1\r\nport=" + std::to_string(proxy.Port()) +
                    "\r\nuser=alice\r\npassword=s3cret\r\n"),
              "through the proxy");
    // The right body alone would prove little, since a direct connection delivers the same bytes.
    // The single recorded tunnel shows that the request went through the proxy.
    EXPECT_EQ(proxy.Tunnels(), std::vector<std::string>{HostPort()});
    // A fatal check, because back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(proxy.Credentials().empty());
    // rfind with position 0 can match at the very start and nowhere else, so it returns 0 exactly
    // when the text begins with the prefix.
    EXPECT_EQ(proxy.Credentials().back().rfind("Basic ", 0), 0u);
    // The host itself saw no credentials.
    for (const auto& r : Gets())
        EXPECT_EQ(r.Header("authorization"), "");
}

TEST_F(ProxyTest, HttpProxyWithDigest)
{
    TinyProxy proxy(TinyProxy::Kind::Http, "alice", "s3cret", true);
    // AuthScheme stands in [firewall] although that section names no host here. It still decides
    // how the user logs in at the [proxy] host.
    EXPECT_EQ(Fetch("[firewall]\r\nAuthScheme=Digest\r\n[proxy]\r\nhost=127.0.0.1\r\nport=" +
                    std::to_string(proxy.Port()) + "\r\nuser=alice\r\npassword=s3cret\r\n"),
              "through the proxy");
    ASSERT_FALSE(proxy.Credentials().empty());
    EXPECT_EQ(proxy.Credentials().back().rfind("Digest ", 0), 0u) << proxy.Credentials().back();
}

TEST_F(ProxyTest, WrongProxyPasswordFails)
{
    TinyProxy proxy(TinyProxy::Kind::Http, "alice", "s3cret");
    const std::string message = test::ErrorOf([&] {
        Fetch("[proxy]\r\nhost=127.0.0.1\r\nport=" + std::to_string(proxy.Port()) +
              "\r\nuser=alice\r\npassword=no\r\n");
    });
    // The error has to name the file that could not be fetched, so that the message is of use in a
    // run over many files.
    EXPECT_NE(message.find("a.dat"), std::string::npos) << message;
    EXPECT_FALSE(test::Exists(dir / "out/a.dat"));
    // The login failed before the proxy opened a tunnel, so the host was not reached through it.
    EXPECT_TRUE(proxy.Tunnels().empty());
}

TEST_F(ProxyTest, Socks5Firewall)
{
    TinyProxy firewall(TinyProxy::Kind::Socks5, "bob", "pw");
    EXPECT_EQ(Fetch("[Firewall]\r\nhost=127.0.0.1\r\nport=" + std::to_string(firewall.Port()) +
                    "\r\nuser=bob\r\npassword=pw\r\n"),
              "through the proxy");
    // With no [proxy] section the firewall connects straight to the host. Compare
    // FirewallBeforeProxy, where its target is the proxy.
    EXPECT_EQ(firewall.Tunnels(), std::vector<std::string>{HostPort()});
    EXPECT_EQ(firewall.Credentials(), std::vector<std::string>{"bob:pw"});
}

TEST_F(ProxyTest, FirewallBeforeProxy)
{
    // The password contains @ and :, the characters that separate the parts of a proxy URL. Pasted
    // into such a URL unescaped, it would be split in the wrong place.
    TinyProxy firewall(TinyProxy::Kind::Socks5, "bob", "p@ss:word");
    TinyProxy proxy(TinyProxy::Kind::Http, "alice", "s3cret");
    EXPECT_EQ(Fetch("[Firewall]\r\nhost=127.0.0.1\r\nport=" + std::to_string(firewall.Port()) +
                    "\r\nuser=bob\r\npassword=p@ss:word\r\n[proxy]\r\nhost=127.0.0.1\r\nport=" +
                    std::to_string(proxy.Port()) + "\r\nuser=alice\r\npassword=s3cret\r\n"),
              "through the proxy");
    // The two hops are checked one by one: the firewall's tunnel leads to the proxy's port, and
    // the proxy's tunnel leads to the host.
    EXPECT_EQ(firewall.Tunnels(), std::vector<std::string>{"127.0.0.1:" + std::to_string(proxy.Port())});
    EXPECT_EQ(firewall.Credentials(), std::vector<std::string>{"bob:p@ss:word"});
    EXPECT_EQ(proxy.Tunnels(), std::vector<std::string>{HostPort()});
    // Each proxy got its own user.
    ASSERT_FALSE(proxy.Credentials().empty());
    // The whole header is compared, not just its prefix, so bob's login sent to the proxy by
    // mistake would fail here.
    EXPECT_EQ(proxy.Credentials().back(), "Basic YWxpY2U6czNjcmV0");
}

TEST_F(ProxyTest, DigestProxyBehindAFirewallUserIsRefusedClearly)
{
    test::WriteFile(dir / "ads.ini", "[firewall]\r\nAuthScheme=DIGEST\r\nhost=127.0.0.1\r\nuser=bob\r\n"
                                     "[proxy]\r\nhost=127.0.0.1\r\nuser=alice\r\n");
    // The error comes from building the Downloader with these settings. No file is asked for and
    // no TinyProxy is started.
    const std::string message = test::ErrorOf(
        [&] { Downloader(ConnectionSettings::Read(dir / "ads.ini"), host->BaseURL() + "/", dir / "out/"); });
    EXPECT_NE(message.find("Digest"), std::string::npos) << message;
}

TEST_F(ProxyTest, FirewallRefusingTheUserFails)
{
    TinyProxy firewall(TinyProxy::Kind::Socks5, "bob", "pw");
    TinyProxy proxy(TinyProxy::Kind::Http, "", "");
    const std::string message = test::ErrorOf([&] {
        Fetch("[Firewall]\r\nhost=127.0.0.1\r\nport=" + std::to_string(firewall.Port()) +
              "\r\nuser=bob\r\npassword=wrong\r\n[proxy]\r\nhost=127.0.0.1\r\nport=" + std::to_string(proxy.Port()) +
              "\r\n");
    });
    EXPECT_NE(message.find("a.dat"), std::string::npos) << message;
    // The chain breaks at its first hop: the proxy behind the firewall was running but was not
    // asked for a tunnel.
    EXPECT_TRUE(proxy.Tunnels().empty());
    EXPECT_FALSE(test::Exists(dir / "out/a.dat"));
}

TEST_F(ProxyTest, WithoutProxyInAdsIniTheEnvironmentsProxyIsUsed)
{
    TinyProxy proxy(TinyProxy::Kind::Http, "", "");
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy.Port());
    {
        // The other spellings are passed as nullptr so that proxy variables of the machine running
        // the tests do not decide the route.
        test::ScopedEnv env{
            {"https_proxy", address.c_str()}, {"HTTPS_PROXY", nullptr}, {"no_proxy", nullptr}, {"NO_PROXY", nullptr},
            {"all_proxy", nullptr},           {"ALL_PROXY", nullptr}};
        // The file has content but no [proxy] or [firewall] section, which is what lets the
        // environment decide.
        EXPECT_EQ(Fetch("[tessanet]\r\nsite=1\r\n"), "through the proxy");
    }
    EXPECT_EQ(proxy.Tunnels(), std::vector<std::string>{HostPort()});
    {
        // no_proxy names the host: straight there.
        test::ScopedEnv env{{"https_proxy", address.c_str()}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", nullptr}};
        EXPECT_EQ(Fetch(""), "through the proxy");
    }
    // Tunnels() adds up over the life of the proxy. It still holds the one entry of the first
    // fetch, so the second went past it.
    EXPECT_EQ(proxy.Tunnels().size(), 1u);
    {
        // A proxy named in ads.ini wins over the environment's.
        TinyProxy named(TinyProxy::Kind::Http, "", "");
        test::ScopedEnv env{{"https_proxy", address.c_str()}, {"no_proxy", nullptr}, {"NO_PROXY", nullptr}};
        EXPECT_EQ(Fetch("[proxy]\r\nhost=127.0.0.1\r\nport=" + std::to_string(named.Port()) + "\r\n"),
                  "through the proxy");
        EXPECT_EQ(named.Tunnels(), std::vector<std::string>{HostPort()});
    }
    // Still one entry: the third fetch used the proxy named in ads.ini, although https_proxy
    // pointed here at the time.
    EXPECT_EQ(proxy.Tunnels().size(), 1u);
}

} // namespace
} // namespace qx::update
