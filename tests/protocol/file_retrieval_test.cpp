#include "common/fileops.h"
#include "platform/error.h"
#include "protocol/file_cipher.h"
#include "protocol/http_client.h"
#include "support/host_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qx;

namespace {

const char* const kUser = "[User jdoe 9900]\nPassword=secret\nSerialNo=1234\n";

using test::ErrorOf;

// Every name in the folder, hidden ones included.
std::vector<std::string> Names(const std::string& folder)
{
    auto names = SearchNames(folder + "*", SearchKind::FilesWithHidden);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

class FileRetrievalTest : public test::HostTest {
protected:
    // A branding exchange that lists `files`, each with its scenario lines.
    std::string Branding(const std::string& fileList, const std::string& extra = "")
    {
        return std::string(kUser) + "[Request GetMtsoBranding]\nFiles=" + fileList + "\n" + extra;
    }
    std::string Fetch()
    {
        return ErrorOf([&] { GetMtsoBranding(ServiceURL(), "jdoe", "secret", "9900", Folder()); });
    }
    std::string Folder() const { return dir / "site/"; }
    std::string UrlOf(const std::string& name) const { return host->BaseURL() + "/files/" + name; }
};

TEST_F(FileRetrievalTest, DownloadsDecipherAndReuseOneConnection)
{
    std::map<std::string, std::string> files;
    std::string list;
    for (int i = 0; i < 5; ++i) {
        files["f" + std::to_string(i) + ".bin"] = std::string(1000 + i, static_cast<char>('a' + i));
        list += (i ? "," : "") + std::string("f") + std::to_string(i) + ".bin";
    }
    StartHost(Branding(list, "[File f2.bin]\nEncrypted=1\n[File f3.bin]\nName=Logo.PNG\n"), files);
    test::WriteFile(dir / "stale", "");
    MakeFolder(Folder());
    test::WriteFile(Folder() + "LOGO.png", "old"); // replaced whatever its case
    EXPECT_EQ(Fetch(), "(no error)");
    EXPECT_EQ(Names(Folder()), (std::vector<std::string>{"Logo.PNG", "f0.bin", "f1.bin", "f2.bin", "f4.bin"}));
    EXPECT_EQ(test::ReadFile(Folder() + "f2.bin"), files["f2.bin"]); // deciphered, no ".$$$" left
    EXPECT_EQ(test::ReadFile(Folder() + "Logo.PNG"), files["f3.bin"]);
    const auto gets = Gets();
    ASSERT_EQ(gets.size(), 5u);
    for (const auto& g : gets) {
        EXPECT_EQ(g.path.back(), '?');
        EXPECT_EQ(g.Header("if-modified-since"), "Sat, 29 Oct 1994 12:00:00 GMT");
        EXPECT_EQ(g.Header("authorization"), "Basic cXhzZXJ2aWNlOkRlbW8tU2VydmljZS1QYXNz");
        EXPECT_EQ(g.Header("user-agent"), "Orvalis HTTP Client 5.60");
        EXPECT_EQ(g.remotePort, host->Requests()[0].remotePort); // the request's connection, kept alive
    }
}

TEST_F(FileRetrievalTest, TheBrandingRequestCarriesTheScrambledPassword)
{
    StartHost(std::string(kUser) + "[User M\xfcller 9900]\nPassword=p\xe4ss\n");
    EXPECT_EQ(ErrorOf([&] { GetMtsoBranding(ServiceURL(), "M\xC3\xBCller", "p\xC3\xA4ss", "9900", Folder()); }),
              "(no error)");
    EXPECT_EQ(ErrorOf([&] { GetMtsoBranding(ServiceURL(), "jdoe", "wrong", "9900", Folder()); }), "INVALID PASSWORD");
    const std::string body = host->Requests()[0].body;
    EXPECT_NE(body.find("<scribe>M\xfcller</scribe>"), std::string::npos);
    EXPECT_NE(body.find("<request>GetMtsoBranding</request>"), std::string::npos);
}

TEST_F(FileRetrievalTest, AnEmptyListStillCreatesTheFolder)
{
    StartHost(Branding(""));
    EXPECT_EQ(Fetch(), "(no error)");
    EXPECT_TRUE(test::Exists(Folder()));
    EXPECT_TRUE(Gets().empty());
    THTTPClient c;
    EXPECT_EQ(ErrorOf([&] { c.GetFiles("  ", kHostTimeoutSeconds); }), "Unable to create directory: ");
}

TEST_F(FileRetrievalTest, FailuresLeaveNothingUnderTheEntryName)
{
    struct Case {
        std::string fileLines;
        std::string message; // %T% target, %U% url
    } cases[] = {
        {"HttpStatus=404\n", "The requested URL returned error: 404  (%U%)"},
        {"Size=10\n", "GetFiles: Filesize mismatch on file: %T%"},
        {"Size=9\nExtra=5000000\n", "GetFiles: Filesize mismatch on file: %T%"},
        {"Encrypted=0\nListedEncrypted=1\n", "Blowfish decryption error- Invalid file format"},
    };
    for (const auto& c : cases) {
        StartHost(Branding("x.ini", "[File x.ini]\n" + c.fileLines), {{"x.ini", "123456789"}});
        MakeFolder(Folder());
        test::WriteFile(Folder() + "x.ini", "old");
        std::string expected = c.message;
        for (auto [key, value] :
             {std::pair<std::string, std::string>{"%T%", Folder() + "x.ini"}, {"%U%", UrlOf("x.ini")}})
            if (const auto at = expected.find(key); at != std::string::npos)
                expected.replace(at, key.size(), value);
        EXPECT_EQ(Fetch(), expected) << c.fileLines;
        EXPECT_TRUE(Names(Folder()).empty()) << c.fileLines;
        host->Stop();
    }
}

TEST_F(FileRetrievalTest, CutAndStalledTransfersFailCleanly)
{
    const std::string big(300000, 'z');
    StartHost(Branding("cut.bin,stall.bin", "[File cut.bin]\nCut=1\n[File stall.bin]\nStall=5\n"),
              {{"cut.bin", big}, {"stall.bin", big}});
    std::string msg = Fetch();
    EXPECT_EQ(msg.substr(msg.size() - UrlOf("cut.bin").size() - 4), "  (" + UrlOf("cut.bin") + ")") << msg;
    EXPECT_TRUE(Names(Folder()).empty());
    // The stalled file, with a short time-out, through the client directly.
    THTTPClient c;
    c.HostURL = ServiceURL();
    c.Request().request = "GetMtsoBranding";
    c.Request().scribe = "jdoe";
    c.Request().sitecodeforusers = "9900";
    c.Request().password = "FEECFDE1F3F8";
    c.SendRequest(kHostTimeoutSeconds);
    c.Response().File(1) = c.Response().File(2);
    c.Response().numfiles = 1;
    EXPECT_EQ(ErrorOf([&] { c.GetFiles(Folder(), 1); }),
              "Timed out: no answer from the host for 1 seconds  (" + UrlOf("stall.bin") + ")");
    EXPECT_TRUE(Names(Folder()).empty());
}

TEST_F(FileRetrievalTest, ASecondFailureKeepsTheFirstAndSkipsTheRest)
{
    StartHost(Branding("a.txt,b.txt,c.txt", "[File b.txt]\nHttpStatus=500\n"),
              {{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}});
    EXPECT_EQ(Fetch(), "The requested URL returned error: 500  (" + UrlOf("b.txt") + ")");
    EXPECT_EQ(Names(Folder()), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(Gets().size(), 2u);
}

TEST_F(FileRetrievalTest, HostileNamesAreRefusedBeforeAnythingHappens)
{
    for (const std::string name : {"../evil.ini", "..\\evil.ini", "*.ini", "/etc/passwd", "sub/../../x", "C:x.ini",
                                   "a\x01"
                                   "b",
                                   "dir/"}) {
        StartHost(Branding("x.ini", "[File x.ini]\nName=" + name + "\n"), {{"x.ini", "data"}});
        MakeFolder(Folder());
        test::WriteFile(Folder() + "keep.ini", "keep");
        const std::string msg = Fetch();
        EXPECT_NE(msg.find("GetFiles: Refused the file name"), std::string::npos) << name << ": " << msg;
        EXPECT_EQ(Names(Folder()), std::vector<std::string>{"keep.ini"}) << name;
        EXPECT_TRUE(Gets().empty()) << name;
        host->Stop();
    }
    EXPECT_EQ(ErrorOf([] { CheckedDownloadName("  "); }), "GetFiles: The host listed a file without a name.");
    EXPECT_EQ(CheckedDownloadName("sub\\a.ini"), "sub/a.ini");
}

TEST_F(FileRetrievalTest, ALinkedSubfolderCannotLeadOutside)
{
    test::TempDir outside;
    StartHost(Branding("x.ini", "[File x.ini]\nName=link/x.ini\n"), {{"x.ini", "data"}});
    MakeFolder(Folder());
    ::symlink(outside.Path().c_str(), (Folder() + "link").c_str());
    EXPECT_NE(Fetch().find("GetFiles: Refused the file name"), std::string::npos);
    EXPECT_FALSE(test::Exists(outside / "x.ini"));
}

TEST_F(FileRetrievalTest, PlantedLinksAreNeverWrittenThrough)
{
    // Links planted at the names the Windows program used beside the target
    // ("<target>.$$$") and at the target itself must not carry host content
    // into another file.
    test::TempDir outside;
    test::WriteFile(outside / "victim", "precious");
    const std::string plain = "[Site]\nName=x\n";
    StartHost(Branding("a.ini,b.ini", "[File a.ini]\nEncrypted=1\n[File b.ini]\nEncrypted=1\n"),
              {{"a.ini", plain}, {"b.ini", plain}});
    MakeFolder(Folder());
    ::symlink((outside / "victim").c_str(), (Folder() + "a.ini.$$$").c_str());
    ::symlink((outside / "victim").c_str(), (Folder() + "b.ini").c_str());
    EXPECT_EQ(Fetch(), "(no error)");
    EXPECT_EQ(test::ReadFile(outside / "victim"), "precious");
    for (const char* name : {"a.ini", "b.ini"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((Folder() + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(test::ReadFile(Folder() + name), plain) << name;
    }
}

TEST_F(FileRetrievalTest, MissingSubfoldersAreCreatedInsideTheFolder)
{
    StartHost(Branding("x.ini,y.ini", "[File x.ini]\nName=Sub\\Deeper\\x.ini\n[File y.ini]\nName=sub/y.ini\n"),
              {{"x.ini", "X"}, {"y.ini", "Y"}});
    EXPECT_EQ(Fetch(), "(no error)");
    EXPECT_EQ(test::ReadFile(Folder() + "Sub/Deeper/x.ini"), "X");
    EXPECT_EQ(test::ReadFile(Folder() + "Sub/y.ini"), "Y"); // the existing subfolder, whatever its case
    // A file standing where a subfolder should be fails with the download's own message.
    host->Stop();
    StartHost(Branding("z.ini", "[File z.ini]\nName=file/z.ini\n"), {{"z.ini", "Z"}});
    test::WriteFile(Folder() + "file", "");
    EXPECT_EQ(Fetch(), "Unable to create directory: " + Folder() + "file/");
}
