#include "common/password.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "protocol/xml_messages.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace qx;

namespace {
const std::string kToken = "Qx7-DemoToken-16";

std::string Vector(const std::string& name) { return test::ReadFile(test::VectorsDir() + "/xml/" + name); }

std::string Response(const std::string& body, const std::string& token = kToken)
{
    return "<orvalis_response><apptoken>" + token + "</apptoken>" + body + "</orvalis_response>";
}

std::string DemoScrambleKey()
{
    for (const auto& row : test::ReadTsv("demo-deployment.tsv"))
        if (row[0] == "ScrambleKey")
            return row[1];
    return {};
}
} // namespace

TEST(TXMLRequest, ReproducesTheVectorDocuments)
{
    TXMLRequest r(kToken);
    r.request = "Login";
    EXPECT_EQ(r.AsXML(), Vector("request-cleared-login.xml"));

    r.Clear();
    r.request = "Login";
    r.loginid = "jdoe";
    r.password = HexEncode(ScrambleText("secret", DemoScrambleKey()));
    r.sitecodeforusers = "9900";
    r.String3 = "QXLOGIN";
    r.hosturl = "https://host.example/ovwebsvc/";
    EXPECT_EQ(r.AsXML(), Vector("request-login.xml"));

    r.Clear();
    r.request = "GetAuthenInfo";
    r.loginid = "a<b & 'c'";
    r.sitecodeforusers = "   ";
    r.nocheckout = true;
    r.filesize = -3;
    EXPECT_EQ(r.AsXML(), Vector("request-escaped.xml"));
}

TEST(TXMLRequest, ClearRestoresEveryDefault)
{
    TXMLRequest r(kToken);
    r.apptoken = "x";
    r.direction = "";
    r.numreports = 1;
    r.maxrecords = 1;
    r.boolean5 = true;
    r.GWService = "svc";
    r.Clear();
    TXMLRequest fresh(kToken);
    EXPECT_EQ(r.AsXML(), fresh.AsXML());
    EXPECT_EQ(r.apptoken, kToken);
    EXPECT_EQ(r.direction, "F");
}

TEST(TXMLRequest, TokenComesFromTheDeploymentSettings)
{
    platform::DeploymentSettings s;
    s.Set("ApplicationToken", kToken);
    platform::SetDeployment(s);
    EXPECT_EQ(TXMLRequest().apptoken, kToken);
    platform::SetDeployment(platform::DeploymentSettings());
    EXPECT_THROW(TXMLRequest(), Error);
}

TEST(TXMLResponse, RejectsWithoutRootOrToken)
{
    TXMLResponse r(kToken);
    r.errormsg = "kept";
    EXPECT_FALSE(r.ParseXML("<other/>"));
    EXPECT_EQ(r.ParseError, "Malformed response");
    EXPECT_EQ(r.errormsg, "kept");
    EXPECT_FALSE(r.ParseXML(Response("<errormsg>x</errormsg>", "qx7-demotoken-16")));
    EXPECT_EQ(r.ParseError, "Malformed application response");
    EXPECT_EQ(r.apptoken, "qx7-demotoken-16");
    EXPECT_EQ(r.errormsg, "kept");
}

TEST(TXMLResponse, FieldsDefaultsAndStatus)
{
    TXMLResponse r(kToken);
    ASSERT_TRUE(r.ParseXML(Response("<status>error</status><error>FALSE</error><errormsg>a&amp;b</errormsg>"
                                    "<string1>s1</string1><String5>S5</String5><string5>lower</string5>"
                                    "<integer2>7</integer2><Boolean1>Yes</Boolean1><serialno>1234</serialno>")));
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.status, "ERROR");
    EXPECT_EQ(r.errormsg, "a&b");
    EXPECT_EQ(r.request, "request");
    EXPECT_EQ(r.string1, "s1");
    EXPECT_EQ(r.String5, "S5");
    EXPECT_EQ(r.integer2, 7);
    EXPECT_TRUE(r.Boolean1);
    EXPECT_EQ(r.serialno, "1234");
    EXPECT_EQ(r.ParseError, "");
    ASSERT_TRUE(r.ParseXML(Response("<request>Login</request>")));
    EXPECT_EQ(r.status, ""); // a missing status is empty, not "OK"
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.request, "Login");
    EXPECT_EQ(r.serialno, "");
}

TEST(TXMLResponse, FileList)
{
    const std::string file1 = "<FILE><filename>a.ini</filename><size>10</size><url>https://h/a</url>"
                              "<encrypted>TRUE</encrypted><site>S1</site></FILE>";
    const std::string file2 = "<file><filename>" + std::string(300, 'n') + "</filename></file>";
    TXMLResponse r(kToken);
    ASSERT_TRUE(r.ParseXML(Response("<files><numfiles>2</numfiles>" + file1 + file2 + "</files>")));
    EXPECT_EQ(r.numfiles, 2);
    EXPECT_EQ(r.ParseError, "OK");
    EXPECT_TRUE(r.File(1).Filled);
    EXPECT_EQ(r.File(1).filename, "a.ini");
    EXPECT_EQ(r.File(1).size, 10);
    EXPECT_TRUE(r.File(1).encrypted);
    EXPECT_FALSE(r.File(1).zipped);
    EXPECT_EQ(r.File(2).filename, std::string(255, 'n'));
    EXPECT_FALSE(r.File(3).Filled);
    // The root text is searched from its start, so a file's site fills the root-level site.
    EXPECT_EQ(r.site, "S1");

    ASSERT_TRUE(r.ParseXML(Response("<files><numfiles>3</numfiles>" + file1 + file2 + "\r\n</files>")));
    EXPECT_TRUE(r.File(2).Filled);
    EXPECT_FALSE(r.File(3).Filled);
    EXPECT_EQ(r.ParseError, "No Opening Tag");

    EXPECT_FALSE(r.ParseXML(Response("<files>" + file1 + "<numfiles>2</numfiles>" + file2 + "</files>")));
    EXPECT_EQ(r.ParseError, "Invalid tag found: NUMFILES");

    ASSERT_TRUE(r.ParseXML(Response("<files><numfiles>0</numfiles></files>")));
    EXPECT_EQ(r.ParseError, "");
}

TEST(TXMLResponse, ABrokenListLeavesLaterEntriesEmpty)
{
    TXMLResponse r(kToken);
    ASSERT_TRUE(r.ParseXML(Response("<files><numfiles>3</numfiles><FILE><filename>a</filename></FILE>"
                                    "<FILE><x></FILE><FILE><filename>c</filename></FILE></files>")));
    EXPECT_TRUE(r.File(1).Filled);
    EXPECT_FALSE(r.File(2).Filled);
    EXPECT_FALSE(r.File(3).Filled);
    EXPECT_EQ(r.ParseError, "Un Matched Tags, Open:X Close:FILE");
}

TEST(TXMLResponse, TooManyFilesAreRejected)
{
    TXMLResponse r(kToken);
    EXPECT_FALSE(r.ParseXML(Response("<files><numfiles>501</numfiles></files>")));
    EXPECT_EQ(r.ParseError, "The response lists 501 files; at most 500 are allowed");
    EXPECT_TRUE(r.ParseXML(Response("<files><numfiles>500</numfiles></files>")));
}
