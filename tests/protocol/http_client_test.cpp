#include "common/messages.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "protocol/host_text.h"
#include "protocol/http_client.h"
#include "protocol/service_credentials.h"
#include "support/host_fixture.h"

#include <arpa/inet.h>
#include <cctype>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qx;

namespace {

const char* const kUser = "[User jdoe 9900]\nPassword=secret\nSerialNo=1234\nAuthOrg=Demo\n";

using test::ClosedPort;
using test::ErrorOf;

void FillAuthenInfoRequest(THTTPClient& c, const std::string& login = "jdoe")
{
    c.Request().Clear();
    c.Request().request = "GetAuthenInfo";
    c.Request().loginid = login;
    c.Request().sitecodeforusers = "9900";
}

} // namespace

class HttpClientTest : public test::HostTest {};

TEST_F(HttpClientTest, PostsTheDocumentWithServiceCredentialsInTheHostCodePage)
{
    StartHost(std::string(kUser) + "[User M\xfcller 9900]\nSerialNo=77\n");
    THTTPClient c;
    c.HostURL = host->BaseURL() + "/ovwebsvc"; // no trailing slash: the same address
    FillAuthenInfoRequest(c, "M\xC3\xBCller");
    c.SendRequest(kHostTimeoutSeconds);
    EXPECT_EQ(c.Response().serialno, "77");
    const auto requests = host->Requests();
    ASSERT_GE(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/ovwebsvc/qxwebsvr.dll/request");
    EXPECT_EQ(r.Header("authorization"), "Basic cXhzZXJ2aWNlOkRlbW8tU2VydmljZS1QYXNz"); // qxservice:Demo-Service-Pass
    EXPECT_EQ(r.Header("user-agent"), "Orvalis HTTP Client 5.60");
    EXPECT_EQ(r.Header("content-type"), "");
    EXPECT_EQ(r.Header("expect"), "");
    // The exact document, in WINDOWS-1252, with the host URL as the caller gave it.
    TXMLRequest expected("Qx7-DemoToken-16");
    expected.request = "GetAuthenInfo";
    expected.loginid = "M\xC3\xBCller";
    expected.sitecodeforusers = "9900";
    expected.hosturl = host->BaseURL() + "/ovwebsvc";
    EXPECT_EQ(r.body, HostCodePage().FromUtf8(expected.AsXML()));
    EXPECT_NE(r.body.find("<loginid>M\xfcller</loginid>"), std::string::npos);
}

TEST_F(HttpClientTest, HostAnswersBecomeTheirMessages)
{
    struct Case {
        std::string scenario;
        std::string message; // "%URL%" stands for the service URL
        ErrorKind kind = ErrorKind::General;
        int code = 0;
    } cases[] = {
        {"[Request GetAuthenInfo]\nBody=empty\n", "No response received in ProcessResponse", ErrorKind::Format},
        {"[Request GetAuthenInfo]\nBody=noroot\n", "Malformed response", ErrorKind::Format},
        {"[Request GetAuthenInfo]\nBody=garbage\n", "Malformed response", ErrorKind::Format},
        {"[Request GetAuthenInfo]\nBody=badtoken\n", "Malformed application response", ErrorKind::Format},
        {"[Request GetAuthenInfo]\nError=No such user\n", "No such user", ErrorKind::Host},
        {"[Request GetAuthenInfo]\nStatus=error\n", "", ErrorKind::Host},
        {"[Request GetAuthenInfo]\nBody=huge\n",
         "SendRequest Failed. Error=The host's answer was refused: the response is larger than 16 MiB (Host URL=%URL%)",
         ErrorKind::Refused},
        {"[Request GetAuthenInfo]\nHttpStatus=500\n",
         "SendRequest Failed. Error=The requested URL returned error: 500 (Host URL=%URL%)", ErrorKind::Http, 500},
        {"[Request GetAuthenInfo]\nHttpStatus=404\n",
         "SendRequest Failed. Error=The requested URL returned error: 404 (Host URL=%URL%)", ErrorKind::Http, 404},
    };
    for (const auto& c : cases) {
        StartHost(std::string(kUser) + c.scenario);
        std::string expected = c.message;
        if (const auto at = expected.find("%URL%"); at != std::string::npos)
            expected.replace(at, 5, ServiceURL());
        {
            THTTPClient client;
            client.HostURL = ServiceURL();
            FillAuthenInfoRequest(client);
            EXPECT_EQ(ErrorOf([&] { client.SendRequest(kHostTimeoutSeconds); }), expected) << c.scenario;
            try {
                client.SendRequest(kHostTimeoutSeconds);
            } catch (const Error& e) {
                EXPECT_EQ(e.Kind(), c.kind) << c.scenario;
                EXPECT_EQ(e.Code(), c.code) << c.scenario;
            }
        } // the client closes its connection before the host stops
        host->Stop();
    }
}

TEST_F(HttpClientTest, PostAndParseHandOverTheHostMessage)
{
    StartHost(std::string(kUser) + "[Request GetAuthenInfo]\nError=No such user\n");
    THTTPClient c;
    c.HostURL = ServiceURL();
    FillAuthenInfoRequest(c);
    c.PostRequest(kHostTimeoutSeconds);
    std::string message = "stale";
    c.ParseResponse(message);
    EXPECT_EQ(message, "No such user");
    EXPECT_EQ(ErrorOf([&] { c.CheckError(); }), "No such user");
    c.DataIn.clear();
    EXPECT_EQ(ErrorOf([&] { c.ParseResponse(message); }), "No response received in ParseResponse");
}

TEST_F(HttpClientTest, WrongServiceCredentialsAreAnHttpError)
{
    StartHost(kUser);
    settings.Set("ServicePassword", HideText("wrong"));
    platform::SetDeployment(settings);
    PrepareServiceCredentials();
    THTTPClient c;
    c.HostURL = ServiceURL();
    FillAuthenInfoRequest(c);
    EXPECT_EQ(ErrorOf([&] { c.SendRequest(kHostTimeoutSeconds); }),
              "SendRequest Failed. Error=The requested URL returned error: 401 (Host URL=" + ServiceURL() + ")");
}

TEST_F(HttpClientTest, ConnectionAndTrustFailures)
{
    StartHost(std::string(kUser) + "[Request GetAuthenInfo]\nDelay=5\n");
    THTTPClient c;
    FillAuthenInfoRequest(c);

    // Nobody listening.
    c.HostURL = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/ovwebsvc/";
    std::string msg = ErrorOf([&] { c.SendRequest(kHostTimeoutSeconds); });
    EXPECT_EQ(msg.rfind("SendRequest Failed. Error=Failed to connect to 127.0.0.1", 0), 0u) << msg;
    EXPECT_NE(msg.find("Connection refused"), std::string::npos) << msg;
    EXPECT_EQ(msg.substr(msg.size() - c.HostURL.size() - 12), " (Host URL=" + c.HostURL + ")");
    auto kindOf = [&](int timeout) {
        try {
            c.SendRequest(timeout);
        } catch (const Error& e) {
            return e.Kind();
        }
        return ErrorKind::General;
    };
    EXPECT_EQ(kindOf(kHostTimeoutSeconds), ErrorKind::Network);

    // A host that does not answer in time.
    c.HostURL = ServiceURL();
    EXPECT_EQ(ErrorOf([&] { c.SendRequest(1); }),
              "SendRequest Failed. Error=Timed out: no answer from the host for 1 seconds (Host URL=" + ServiceURL() +
                  ")");
    EXPECT_EQ(kindOf(1), ErrorKind::TimedOut);

    // A certificate nobody vouches for: the system roots do not know the test CA.
    settings.Set("CABundle", "");
    platform::SetDeployment(settings);
    msg = ErrorOf([&] { c.SendRequest(kHostTimeoutSeconds); });
    EXPECT_NE(msg.find("SSL certificate problem"), std::string::npos) << msg;
    EXPECT_EQ(kindOf(kHostTimeoutSeconds), ErrorKind::Tls);
}

TEST_F(HttpClientTest, PlainHttpIsRefusedUnlessAllowed)
{
    StartHost(kUser);
    THTTPClient c;
    FillAuthenInfoRequest(c);
    c.HostURL = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/ovwebsvc/";
    std::string msg = ErrorOf([&] { c.SendRequest(kHostTimeoutSeconds); });
    EXPECT_NE(msg.find("Plain http:// addresses are refused"), std::string::npos) << msg;
    settings.Set("AllowPlainHttp", "1");
    platform::SetDeployment(settings);
    msg = ErrorOf([&] { c.SendRequest(kHostTimeoutSeconds); });
    EXPECT_EQ(msg.find("Plain http://"), std::string::npos) << msg;
    EXPECT_NE(msg.find("Connection refused"), std::string::npos) << msg;
}

TEST_F(HttpClientTest, TheUserCanInterruptATransfer)
{
    StartHost(std::string(kUser) + "[Request GetAuthenInfo]\nDelay=5\n");
    // The window's observer: it handles events while asked, and the user pressed Escape.
    struct Escape : net::TransferObserver {
        int eventsProcessed = 0;
        void Progress(std::int64_t, std::int64_t) override {}
        bool StopRequested() override { return ++eventsProcessed > 0; }
    } observer;
    THTTPClient c;
    c.SetObserver(&observer);
    c.HostURL = ServiceURL();
    FillAuthenInfoRequest(c);
    try {
        c.SendRequest(kHostTimeoutSeconds);
        ADD_FAILURE() << "not interrupted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "SendRequest Failed. Error=The transfer was interrupted by the user (Host URL=" + ServiceURL() + ")");
        EXPECT_EQ(e.Kind(), ErrorKind::Cancelled);
    }
    EXPECT_GT(observer.eventsProcessed, 0);
}

TEST_F(HttpClientTest, TheLogNeverShowsSecrets)
{
    StartHost(std::string(kUser) + "[Request GetMtsoBranding]\nFiles=logo.png\n", {{"logo.png", "PNG"}});
    SetDebugLogFile(dir / "debug.log");
    SetDebugLogEnabled(true);
    GetMtsoBranding(ServiceURL(), "jdoe", "secret", "9900", dir / "branding");
    SetDebugLogEnabled(false);
    const std::string log = test::ReadFile(dir / "debug.log");
    EXPECT_NE(log.find("httpclient: SendRequest: Request: GetMtsoBranding"), std::string::npos);
    EXPECT_NE(log.find("httpclient: ProcessResponse: DataIn=<orvalis_response>"), std::string::npos);
    EXPECT_NE(log.find("httpclient: GetFiles: Received file: " + dir / "branding/logo.png"), std::string::npos);
    // The connection line names the host's address and port, not the local ones.
    const std::string port = host->BaseURL().substr(host->BaseURL().rfind(':') + 1);
    const std::string line = "ConnectionStatus: 0 127.0.0.1:" + port;
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(log[at + line.size()]))) << log;
    EXPECT_EQ(log.find("FEECFDE1F3F8"), std::string::npos);      // the request password
    EXPECT_EQ(log.find("Demo-Service-Pass"), std::string::npos); // the service password
    EXPECT_EQ(log.find("cXhzZXJ2aWNl"), std::string::npos);      // the Basic header
}

TEST(RedactForLog, RemovesString2AndPasswordContent)
{
    EXPECT_EQ(RedactForLog("<a>1</a><string2>\x01scr</string2><String2>x</String2><password>AB</password>"),
              "<a>1</a><string2></string2><String2></String2><password></password>");
    EXPECT_EQ(RedactForLog("<string2>unclosed secret"), "<string2>");
    EXPECT_EQ(RedactForLog("plain"), "plain");
}
