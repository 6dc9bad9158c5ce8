/*
 * Checks how sign-in settings are read, first from local ini files alone and then through a full
 * fetch from a test host. The fetch tests describe the host's answers as scenario text, start the
 * host with it, call GetAuthenInfo and compare the filled TAuthenInfo or the raised message.
 */
#include "auth/authen_info.h"
#include "platform/error.h"
#include "protocol/http_client.h"
#include "support/host_fixture.h"

#include <gtest/gtest.h>

using namespace qx;

TEST(ReadAuthenInfo, DefaultsAndValues)
{
    test::TempDir dir;
    // Section and key names match in any case, while the AuthType value keeps its spelling. For
    // the refresh flag 0 gives false; 2, "no" and a missing key all give true.
    struct Case {
        std::string file;
        std::string type;
        bool refresh;
    } cases[] = {
        {"[AuthenInfo]\r\n", "BASIC", true},
        {"[AuthenInfo]\r\nAuthType=basic\r\n", "basic", true}, // not "BASIC": single sign-on
        {"[authenINFO]\r\nauthtype=AAD\r\nAuthTokenRefresh=0\r\n", "AAD", false},
        {"[AuthenInfo]\r\nAuthTokenRefresh=2\r\n", "BASIC", true},
        {"[AuthenInfo]\r\nAuthTokenRefresh=no\r\n", "BASIC", true},
        {"[Other]\r\nAuthType=X\r\n", "BASIC", true},
    };
    for (const auto& c : cases) {
        test::WriteFile(dir / "a.ini", c.file);
        TAuthenInfo info;
        // No case sets AuthOrg, so this value must be gone after the read: a reused TAuthenInfo
        // may not carry settings over from an earlier file.
        info.AuthOrg = "stale";
        ReadAuthenInfo(dir / "a.ini", info);
        EXPECT_EQ(info.AuthType, c.type) << c.file;
        EXPECT_EQ(info.AuthTokenRefresh, c.refresh) << c.file;
        EXPECT_EQ(info.AuthOrg, "") << c.file;
    }
    // A file that does not exist reads like an empty one: nothing is raised and "X" gives way to
    // the default.
    TAuthenInfo missing;
    missing.AuthType = "X";
    ReadAuthenInfo(dir / "missing.ini", missing);
    EXPECT_EQ(missing.AuthType, "BASIC");
}

class AuthenInfoHostTest : public test::HostTest {};

TEST_F(AuthenInfoHostTest, FetchesDeciphersAndReadsTheInfoFile)
{
    // The host sends the u-umlaut as the single byte FC, and the test expects it back as UTF-8, C3
    // BC. The control bytes 01 and 7F in AuthUserSecret must come through unchanged.
    StartHost("[User jdoe 9900]\nSerialNo=1234\nAuthType=AAD\nAuthOrg=Klinik M\xfcller\nAuthOrgID=tenant-1\n"
              "AuthAppID=app-2\nAuthAppSecret=s3cr3t\nAuthUserSecret=\x01\x7f\nAuthTokenRefresh=0\n");
    THTTPClient client;
    client.HostURL = ServiceURL();
    TAuthenInfo info;
    GetAuthenInfo(client, "jdoe", "9900", dir / "data", info);
    EXPECT_EQ(info.AuthType, "AAD");
    EXPECT_EQ(info.AuthOrg, "Klinik M\xC3\xBCller");
    EXPECT_EQ(info.AuthOrgID, "tenant-1");
    EXPECT_EQ(info.AuthAppID, "app-2");
    EXPECT_EQ(info.AuthAppSecret, "s3cr3t");
    EXPECT_EQ(info.AuthUserSecret, "\x01\x7f");
    EXPECT_FALSE(info.AuthTokenRefresh);
    // The enciphered download ends deciphered under its name; the file stays for reuse.
    EXPECT_TRUE(test::Exists(dir / "data/autheninfo_1234.ini"));
    EXPECT_FALSE(test::Exists(dir / "data/autheninfo_1234.ini.$$$"));
    const auto body = host->Requests()[0].body;
    EXPECT_NE(body.find("<request>GetAuthenInfo</request>"), std::string::npos);
    EXPECT_NE(body.find("<loginid>jdoe</loginid>"), std::string::npos);
    EXPECT_NE(body.find("<sitecodeforusers>9900</sitecodeforusers>"), std::string::npos);
}

TEST_F(AuthenInfoHostTest, FailuresNameTheirCause)
{
    // The serial number becomes part of the file name, so 1234 leads to autheninfo_1234.ini. An
    // empty one is still looked up, as autheninfo_.ini, whereas path parts and wildcards are
    // refused with the serial number in the message.
    struct Case {
        std::string scenario, message;
    } cases[] = {
        {"[User jdoe 9900]\nSerialNo=1234\n[File autheninfo_1234.ini]\nName=other.ini\n",
         "Authen Info not found: %D%autheninfo_1234.ini"},
        {"[User jdoe 9900]\nSerialNo=\n[File autheninfo_.ini]\nName=x.ini\n",
         "Authen Info not found: %D%autheninfo_.ini"},
        {"[User jdoe 9900]\nSerialNo=../../etc\n[File autheninfo_../../etc.ini]\nName=x.ini\n",
         "The host sent an invalid serial number: ../../etc"},
        {"[User other 9900]\n", "Unknown user or site code"},
        // A wildcard would match another user's file.
        {"[User jdoe 9900]\nSerialNo=12*\n[File autheninfo_12*.ini]\nName=autheninfo_1299.ini\n",
         "The host sent an invalid serial number: 12*"},
        {"[User jdoe 9900]\nSerialNo=12?4\n[File autheninfo_12?4.ini]\nName=autheninfo_1234.ini\n",
         "The host sent an invalid serial number: 12?4"},
    };
    for (const auto& c : cases) {
        StartHost(c.scenario);
        // Stays empty when nothing is raised, which fails the comparison below because every
        // expected text is non-empty.
        std::string message;
        try {
            THTTPClient client;
            client.HostURL = ServiceURL();
            TAuthenInfo info;
            GetAuthenInfo(client, "jdoe", "9900", dir / "data", info);
        } catch (const Error& e) {
            message = e.what();
        }
        std::string expected = c.message;
        // The data folder differs from run to run, so the table writes %D% for it; the 3 is the
        // length of that mark. Messages without it are compared as they stand.
        if (const auto at = expected.find("%D%"); at != std::string::npos)
            expected.replace(at, 3, dir / "data/");
        EXPECT_EQ(message, expected) << c.scenario;
        host->Stop();
    }
}
