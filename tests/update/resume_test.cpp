// A large download that was interrupted continues with a range request when
// the host still has that very file, and starts over otherwise.
#include "support/host_fixture.h"
#include "update/fetch/downloader.h"
#include "update/fetch/resume.h"

#include "common/fileops.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace qx::update {
namespace {

// 3 << 20 is 3,145,728 bytes. kCut has to stay well below it, because both tests expect the first
// attempt to end in a network error.
constexpr std::int64_t kSize = 3 << 20;
constexpr int kCut = 1200000;

std::string Content(char seed)
{
    std::string s(static_cast<std::size_t>(kSize), '\0');
    // The factor 7 makes the pattern repeat every 256 bytes, and i >> 12 moves it on by one for
    // each 4096-byte block: with seed 'a' (97), byte 0 is 97 and byte 4096 is 98. A resumed part
    // joined on 4096 bytes too early or too late therefore shows up in the comparison.
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>(seed + i * 7 + (i >> 12));
    return s;
}

class ResumeTest : public test::HostTest {
protected:
    void Start(const std::string& options)
    {
        // `options` lands in the section of big.bin, so it has to consist of whole lines that end
        // in a newline.
        StartHost("[Update 1/2/big.bin]\nCutOnceAfter=" + std::to_string(kCut) + "\n" + options);
        MakeFolder(dir / "scenario/updates/1/2/");
        test::WriteFile(dir / "scenario/updates/1/2/big.bin", Content('a'));
        MakeFolder(dir / "out/");
    }
    // One attempt; the error's kind, or General when the file arrived and was placed.
    ErrorKind Fetch(std::int32_t version)
    {
        // A new Downloader for each attempt, so the second one gets nothing from the first through
        // this object.
        Downloader d(ConnectionSettings{}, host->BaseURL() + "/updates/1/2/", dir / "out/");
        net::QuietObserver observer;
        try {
            const auto body = d.Fetch("big.bin", kSize, kSize, observer, version);
            if (body.size != kSize) {
                Downloader::Discard(body);
                return ErrorKind::Format;
            }
            d.Place(body, "big.bin", 0);
            return ErrorKind::General;
        } catch (const Error& e) {
            return e.Kind();
        }
    }
    std::string LastRange() const
    {
        const auto requests = host->Requests();
        return requests.empty() ? std::string() : requests.back().Header("range");
    }
    std::int64_t Served() const { return host->UpdateBytesServed("1/2/big.bin"); }
};

TEST_F(ResumeTest, AConnectionLostMidwayResumesWithARange)
{
    Start("");
    EXPECT_EQ(Fetch(1234), ErrorKind::Network);
    EXPECT_FALSE(test::Exists(dir / "out/big.bin"));
    const std::int64_t first = Served();
    EXPECT_TRUE(test::Exists(dir / "out/.big.bin.partial"));
    EXPECT_EQ(Fetch(1234), ErrorKind::General);
    EXPECT_EQ(test::ReadFile(dir / "out/big.bin"), Content('a'));
    EXPECT_EQ(LastRange().rfind("bytes=", 0), 0u);
    // A resume from byte 1,200,000 has 1,945,728 bytes left to serve; the limit is 2,545,728. The
    // 600,000 between them allow for bytes the host sent that never reached the partial file.
    EXPECT_LT(Served() - first, kSize - kCut / 2) << "the second attempt fetched the whole file again";
    EXPECT_FALSE(test::Exists(dir / "out/.big.bin.partial"));
    EXPECT_FALSE(test::Exists(dir / "out/.big.bin.partial.info"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out/big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ResumeTest, StartsOverWhenTheFileOrItsDescriptionChanged)
{
    struct Case {
        const char* what;
        std::string options;
        // Runs after the broken first attempt and before the second.
        std::function<void()> between;
        std::int32_t secondVersion;
        bool rangeAsked;
    } cases[] = {
        {"another version in the manifest", "", [] {}, 999, false},
        {"the host's file changed (If-Range)", "",
         [this] {
             // The same size with other content, so the size cannot give it away. The time is set
             // far back because two writes within one second could otherwise carry the same
             // modification time.
             test::WriteFile(dir / "scenario/updates/1/2/big.bin", Content('b'));
             const struct utimbuf times {
                 1000000000, 1000000000
             };
             ::utime((dir / "scenario/updates/1/2/big.bin").c_str(), &times);
         },
         1234, true},
        {"a host without ranges", "Ranges=0\n", [] {}, 1234, false},
        {"a partial file others may write", "", [this] { ::chmod((dir / "out/.big.bin.partial").c_str(), 0666); }, 1234,
         false},
        {"another file of that size put under the partial name", "",
         [this] {
             // Made before the old one goes, so it cannot take over its inode.
             const std::string body = dir / "out/.big.bin.partial";
             // The replacement is brought to the exact length of the partial file and closed to
             // other users, so a check of size or of write permission would not notice it.
             test::WriteFile(body + ".swap", std::string(static_cast<std::size_t>(kCut), 'x'));
             ::chmod((body + ".swap").c_str(), 0600);
             ::truncate((body + ".swap").c_str(), static_cast<off_t>(std::filesystem::file_size(body)));
             ::rename((body + ".swap").c_str(), body.c_str());
         },
         1234, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (host)
            host->Stop();
        // Drops whatever the case before left, so the first attempt starts without a partial file.
        std::filesystem::remove_all(dir / "out");
        Start(c.options);
        ASSERT_EQ(Fetch(1234), ErrorKind::Network);
        c.between();
        // Read after `between`, since one case rewrites the host's file.
        const std::string expected = test::ReadFile(dir / "scenario/updates/1/2/big.bin");
        const std::int64_t first = Served();
        EXPECT_EQ(Fetch(c.secondVersion), ErrorKind::General);
        EXPECT_EQ(test::ReadFile(dir / "out/big.bin"), expected);
        EXPECT_EQ(!LastRange().empty(), c.rangeAsked) << LastRange();
        EXPECT_EQ(Served() - first, kSize) << "the whole file, once";
    }
}

} // namespace
} // namespace qx::update
