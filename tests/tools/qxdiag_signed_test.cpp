// Signed releases end to end: qxdiag keygen and publish --sign make a
// release, the test host serves it, qxdiag update installs it on a site that
// pins keys. Every tampered case installs nothing and names the reason; the
// honest ones install exactly the release tree.
#include "common/fileops.h"
#include "support/host_fixture.h"
#include "support/test_support.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using qx::test::ReadFile;
using qx::test::WriteFile;

// Outcome of one qxdiag run. exitCode is -1 when the command did not exit normally, and out holds
// standard output and standard error merged.
struct Result {
    int exitCode;
    std::string out;
};

void Put(const std::string& path, const std::string& content)
{
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, content);
}

// Regular files below `folder`, without the download and backup folders.
std::map<std::string, std::string> Installed(const std::string& folder)
{
    // Keys are paths relative to the folder, such as Serialno_77/bin/qxclient. A folder that does
    // not exist yields an empty map, because the iterator takes the error code and starts at its
    // end.
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), folder).string();
        if (rel.find("bin/updates") != std::string::npos || rel.find("bin/backup") != std::string::npos) {
            // Keeps the iterator from descending. The files below would be skipped as well, since
            // their paths contain the same text, but only after a needless walk.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !it->is_symlink())
            files[rel] = ReadFile(it->path());
    }
    return files;
}

// Builds 3145728 bytes whose pattern repeats every 256 bytes and moves on by one every 4096, so a
// piece written at the wrong offset is likely to show. Byte 0 is 'a', byte 1 is 'h' and byte 4096
// is 'b'.
std::string Big()
{
    std::string s(3 << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>('a' + i * 7 + (i >> 12));
    return s;
}

// Bytes sent before the drop. It must stay below the 3145728 bytes of Big(), or the first run
// would get the whole file, and above the 1000 bytes that the planting test needs in the partial
// body.
constexpr int kCut = 1200000;

// Fixture that holds one release tree, three key pairs and one site. A test publishes the tree
// into the folder the host serves, pins keys in the deployment file and runs an update. Qxdiag()
// starts the program for all of these, and Installed() and Downloads() show what came of it.
class SignedReleaseTest : public qx::test::HostTest {
protected:
    void SetUp() override
    {
        // The first answer for the large file of build 300 drops halfway.
        StartHost("[Update 5.60/300/big.dat]\nCutOnceAfter=" + std::to_string(kCut) + "\n");
        inst = dir / "inst/";
        site = inst + "Serialno_77/";
        common = inst + "COMMON/";
        tree = dir / "release/";
        // The expected content by path in the release tree. The client's literal is split after
        // \x7f because a hex escape takes in every hex digit that follows, and E is one.
        release = {{"bin/version.ini", "[tessanet]\r\nversion=5.60\r\nbuild=200\r\n"},
                   {"bin/qxclient", "\x7f"
                                    "ELF the client"},
                   {"bin/forms/a.dat", "form a, signed"},
                   {"COMMON/qxlogin.cfg", "login settings"}};
        for (const auto& [path, content] : release)
            Put(tree + path, content);
        for (const char* key : {"old", "new", "stranger"}) {
            const Result r = Qxdiag({"keygen", dir / key});
            ASSERT_EQ(r.exitCode, 0) << r.out;
            const std::size_t at = r.out.find("UpdateKeys=");
            ASSERT_NE(at, std::string::npos) << r.out;
            publicKeys[key] = r.out.substr(at + 11, r.out.find('\n', at) - at - 11);
        }
    }

    // Quotes each argument for the shell, so no argument may contain a single quote itself.
    // Standard input is empty, so a question from the program meets end of file instead of
    // waiting.
    Result Qxdiag(const std::vector<std::string>& args)
    {
        std::string cmd = "'" + std::string(QX_BIN_DIR) + "/qxdiag' --deployment '" + dir / "deployment.ini" + "'";
        for (const auto& a : args)
            cmd += " '" + a + "'";
        cmd += " >'" + dir / "out.txt" + "' 2>&1 </dev/null";
        // The keygen runs in SetUp come before any test has pinned keys, so the first call writes
        // a deployment file without them.
        if (!qx::test::Exists(dir / "deployment.ini"))
            Pin({});
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir / "out.txt")};
    }

    // The site's deployment settings, pinning these keys (none: unsigned updates).
    void Pin(const std::vector<std::string>& keys)
    {
        std::string ini = "[Deployment]\n";
        for (const char* key : {"ApplicationToken", "ScrambleKey", "FileCipherKey", "ServiceUser", "ServicePassword",
                                "HostCodePage", "CABundle"})
            ini += std::string(key) + "=" + settings.Get(key) + "\n";
        // An empty list leaves the line out altogether rather than writing an empty setting. A
        // name that SetUp made no key for throws from at().
        if (!keys.empty()) {
            ini += "UpdateKeys=";
            for (const auto& k : keys)
                ini += publicKeys.at(k) + " ";
            ini += "\n";
        }
        WriteFile(dir / "deployment.ini", ini);
    }

    std::string Served(const std::string& build) { return dir / ("scenario/updates/5.60/" + build + "/"); }

    // Signs with each named key in turn; no keys give an unsigned release. A failed assertion here
    // leaves only this helper, and the calling test goes on.
    void Publish(const std::string& build, const std::vector<std::string>& keys,
                 const std::vector<std::string>& extra = {})
    {
        fs::remove_all(Served(build));
        std::vector<std::string> args = {"publish", tree, Served(build)};
        for (const auto& k : keys) {
            args.push_back("--sign");
            args.push_back(dir / k);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = Qxdiag(args);
        ASSERT_EQ(r.exitCode, 0) << r.out;
    }

    Result Update(const std::string& build, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {
            "update",   "--url", host->BaseURL() + "/updates", "--version", "5.60", "--build", build, "--root", site,
            "--common", common};
        args.insert(args.end(), extra.begin(), extra.end());
        return Qxdiag(args);
    }

    // bin/updates is made up front because one case puts a file there before the first update
    // runs.
    void FreshSite()
    {
        fs::remove_all(inst);
        qx::MakeFolder(site + "bin/updates/");
        qx::MakeFolder(common);
    }

    // The update files asked for, in order, as names below /updates/5.60/.
    std::vector<std::string> Downloads() const
    {
        std::vector<std::string> names;
        for (const auto& r : Gets()) {
            // The request /updates/5.60/200/a.dat? becomes 200/a.dat: the query is cut off here
            // and the prefix of 14 characters below.
            const std::string path = r.path.substr(0, r.path.find('?'));
            if (path.rfind("/updates/5.60/", 0) == 0)
                names.push_back(path.substr(14));
        }
        return names;
    }

    // Maps the release tree to the layout that Installed(inst) reports: bin/qxclient becomes
    // Serialno_77/bin/qxclient, while COMMON/qxlogin.cfg keeps its path because the common folder
    // lies beside the site.
    std::map<std::string, std::string> ReleaseAsInstalled() const
    {
        std::map<std::string, std::string> m;
        for (const auto& [path, content] : release)
            m[path.rfind("COMMON/", 0) == 0 ? path : "Serialno_77/" + path] = content;
        return m;
    }

    std::string inst, site, common, tree;
    std::map<std::string, std::string> release;
    std::map<std::string, std::string> publicKeys;
};

TEST_F(SignedReleaseTest, OnlyWhatThePublisherSignedIsInstalled)
{
    // How far a refused run gets: a signature or build that does not fit ends it before the
    // manifest is asked for, a changed manifest right after it.
    const std::vector<std::string> refusedBeforeTheList = {"200/tnfiles.sig"};
    const std::vector<std::string> refusedAtTheList = {"200/tnfiles.sig", "200/tnfiles.lst"};
    struct Case {
        std::string name;
        std::vector<std::string> signedWith, pinned;
        std::function<void()> tamper;
        std::string message;                // empty: the release installs
        std::vector<std::string> downloads; // for refusals: exactly these
    };
    const std::string served = Served("200");
    const std::vector<Case> cases = {
        {"honest", {"old"}, {"old"}, {}, "", {}},
        {"a served file changed",
         {"old"},
         {"old"},
         [&] { WriteFile(served + "a.dat", "form a, forged"); },
         "a.dat does not match the signed content list - download aborted",
         {}},
        {"tnfiles.lst changed",
         {"old"},
         {"old"},
         [&] {
             std::string list = ReadFile(served + "tnfiles.lst");
             // Both texts have six characters, so the manifest keeps its length and only its
             // content gives the change away.
             list.replace(list.find("a.dat;"), 6, "b.dat;");
             WriteFile(served + "tnfiles.lst", list);
         },
         "does not match the signed content list",
         refusedAtTheList},
        {"signed by a key the site does not trust",
         {"stranger"},
         {"old"},
         {},
         "The update 5.60 build 200 is not signed by a key this site trusts",
         refusedBeforeTheList},
        {"the list of another build",
         {"old"},
         {"old"},
         [&] {
             // Signs honestly for build 201 but puts the result in the folder of build 200, so the
             // signature holds and only the build it names is wrong.
             Publish("200", {"old"}, {"--build", "201"});
         },
         "is for the update 5.60 build 201, not for 5.60 build 200",
         refusedBeforeTheList},
        {"no signed list",
         {"old"},
         {"old"},
         [&] { fs::remove(served + "tnfiles.sig"); },
         "The update 5.60 build 200 is not signed by a key this site trusts",
         refusedBeforeTheList},
        {"rotation: signed by old and new, the site pins new", {"old", "new"}, {"new"}, {}, "", {}},
        {"rotation: signed by new, the site pins both", {"new"}, {"old", "new"}, {}, "", {}},
        {"a planted waiting file",
         {"old"},
         {"old"},
         [&] {
             // Same size and time as the real one: without its content checked it would be applied.
             WriteFile(site + "bin/updates/a.dat", "form a, PLANTD");
             // The run is expected to succeed and to fetch a.dat once, so the planted copy must
             // have been dropped, not used.
             fs::last_write_time(site + "bin/updates/a.dat", fs::last_write_time(tree + "bin/forms/a.dat"));
         },
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The site and the release must both exist before tamper runs, since it changes files in
        // either. Requests are cleared last, so Downloads() sees the update alone.
        FreshSite();
        Publish("200", c.signedWith);
        if (c.tamper)
            c.tamper();
        Pin(c.pinned);
        host->ClearRequests();
        const Result r = Update("200");
        if (c.message.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_EQ(Installed(inst), ReleaseAsInstalled());
            const auto got = Downloads();
            ASSERT_GE(got.size(), 2u);
            // The signed list comes first, then the manifest, then every file.
            EXPECT_EQ(got[0], "200/tnfiles.sig");
            EXPECT_EQ(got[1], "200/tnfiles.lst");
            for (const char* file : {"200/a.dat", "200/qxclient", "200/qxlogin.cfg", "200/version.ini"})
                EXPECT_EQ(std::count(got.begin(), got.end(), file), 1) << file;
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.out;
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
            EXPECT_EQ(Installed(inst), (std::map<std::string, std::string>{})) << r.out;
            // A case that leaves downloads empty does not pin the requests. For the changed a.dat
            // this leaves open how often the file is tried.
            if (!c.downloads.empty()) {
                EXPECT_EQ(Downloads(), c.downloads);
            }
        }
        // The forged file never stays where a later run would take it.
        if (qx::test::Exists(site + "bin/updates/a.dat")) {
            EXPECT_EQ(ReadFile(site + "bin/updates/a.dat"), "form a, signed");
        }
    }
}

TEST_F(SignedReleaseTest, AnOlderSignedReleaseIsRefusedUnlessADowngradeIsAsked)
{
    Pin({"old"});
    FreshSite();
    // The refusal message speaks of the order of publishing, so build 199 has to come first. The
    // tree then gets its usual content back, so that build 200 matches ReleaseAsInstalled().
    Put(tree + "bin/forms/a.dat", "form a, build 199");
    Publish("199", {"old"}, {"--build", "199"});
    Put(tree + "bin/forms/a.dat", "form a, signed");
    Publish("200", {"old"});
    ASSERT_EQ(Update("200").exitCode, 0);
    ASSERT_EQ(Installed(inst), ReleaseAsInstalled());
    // The old release, honestly signed, served for a version the site is asked to take.
    host->ClearRequests();
    Result r = Update("199");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("was published before the update this site installed last (5.60 build 200)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Downloads(), std::vector<std::string>{"199/tnfiles.sig"});
    EXPECT_EQ(Installed(inst), ReleaseAsInstalled());

    r = Update("199", {"--allow-downgrade"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(ReadFile(site + "bin/forms/a.dat"), "form a, build 199");
}

TEST_F(SignedReleaseTest, APlantedPartialDownloadIsFetchedAgain)
{
    Put(tree + "bin/big.dat", Big());
    release["bin/big.dat"] = Big();
    Pin({"old"});
    FreshSite();
    Publish("300", {"old"}, {"--build", "300"});
    // The first attempt drops halfway and leaves a partial body to resume.
    const Result cut = Update("300");
    ASSERT_EQ(cut.exitCode, 1) << cut.out;
    std::string partial;
    // Both the partial body and its .info companion carry .partial in their names, as in
    // .big.dat.partial.info; the extension test picks the body.
    for (const auto& e : fs::directory_iterator(site + "bin/updates/"))
        if (e.path().filename().string().find(".partial") != std::string::npos && e.path().extension() != ".info")
            partial = e.path();
    ASSERT_FALSE(partial.empty());
    // Somebody changes what was received so far.
    std::string body = ReadFile(partial);
    ASSERT_GT(body.size(), 1000u);
    // Ten bytes replace ten, so the length, and with it the point where the download resumes,
    // stays the same. The check above keeps the position within the body.
    body.replace(100, 10, "PLANTED!!!");
    WriteFile(partial, body);
    ::chmod(partial.c_str(), 0600);
    host->ClearRequests();
    const Result r = Update("300");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("big.dat does not match the signed content list - will try downloading it again"),
              std::string::npos)
        << r.out;
    // Compared with == inside EXPECT_TRUE so that a failure does not print three megabytes.
    EXPECT_TRUE(ReadFile(site + "bin/big.dat") == Big()) << "the planted bytes were installed";
    const auto got = Downloads();
    EXPECT_EQ(std::count(got.begin(), got.end(), "300/big.dat"), 2); // the resumed attempt, then a whole one
}

TEST_F(SignedReleaseTest, WithoutKeysNothingChangesAndStatusSaysSo)
{
    Publish("200", {});
    EXPECT_FALSE(qx::test::Exists(Served("200") + "tnfiles.sig"));
    FreshSite();
    Pin({});
    host->ClearRequests();
    ASSERT_EQ(Update("200").exitCode, 0);
    EXPECT_EQ(Installed(inst), ReleaseAsInstalled());
    EXPECT_EQ(Downloads().front(), "200/tnfiles.lst");
    Result r = Qxdiag({"status", "--root", site, "--common", common});
    EXPECT_NE(r.out.find("Updates: not signature-checked"), std::string::npos) << r.out;
    Pin({"old", "new"});
    r = Qxdiag({"status", "--root", site, "--common", common});
    EXPECT_NE(r.out.find("Updates: signature-checked against 2 key(s)"), std::string::npos) << r.out;
}

TEST_F(SignedReleaseTest, KeygenNeverOverwritesAKeyAndKeepsThePrivateKeyPrivate)
{
    struct stat st {};
    ASSERT_EQ(::stat((dir / "old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(dir / "old.pub"), publicKeys["old"] + "\n");
    const std::string before = ReadFile(dir / "old");
    // The second keygen aims at an existing private key. A refusal that came after the file was
    // truncated would show in the last comparison.
    const Result r = Qxdiag({"keygen", dir / "old"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("exists already"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(dir / "old"), before);
}

// A key that cannot sign (a typo in its path) stops publishing before the
// earlier release in the output folder is touched: sites keep being served.
TEST_F(SignedReleaseTest, AKeyThatCannotSignLeavesTheServedReleaseAsItWas)
{
    Publish("200", {"old"});
    const auto snapshot = [&] {
        std::map<std::string, std::string> m;
        for (const auto& e : fs::directory_iterator(Served("200")))
            m[e.path().filename().string()] = ReadFile(e.path().string());
        return m;
    };
    const auto before = snapshot();
    // An empty folder would compare equal before and after, so the test first makes sure there is
    // a release to lose.
    ASSERT_TRUE(before.count("tnfiles.lst"));
    // The changed tree makes even a partly written new release differ from the snapshot.
    for (const auto& [name, content] : release)
        WriteFile(tree + name, content + " changed");
    // Called directly, because Publish() would delete the served folder itself and expects
    // success.
    const Result r = Qxdiag({"publish", tree, Served("200"), "--sign", dir / "no-such-key"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("no-such-key"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(), before);
}

} // namespace
