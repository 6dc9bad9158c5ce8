#include "update/site/installed_facts.h"

#include "platform/file_io.h"
#include "support/test_support.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace qx::update {
namespace {

// Waits until the folder open as `fd` is offered, or the gathering gave up on it.
const InstalledFacts::Files* Offered(const InstalledFacts& seen, int fd)
{
    for (int i = 0; i < 1000 && !seen.In(fd); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return seen.In(fd);
}

platform::UniqueFd OpenFolder(const std::string& path)
{
    return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A wide tree must not use up the process's descriptors: the comparison that
// runs beside the gathering opens files too. With few descriptors to spare,
// the deepest folder of 300 is still reached.
TEST(InstalledFacts, AWideTreeIsWalkedWithOneFolderOpenAtATime)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one processor: nothing is gathered";
    const test::TempDir root;
    for (int i = 0; i < 300; ++i) {
        const std::string folder = root / ("f" + std::to_string(1000 + i));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((folder + "/inner").c_str(), 0755), 0);
    }
    test::WriteFile(root / "f1000/inner/last.dat", "abcd");
    const platform::UniqueFd rootFd = OpenFolder(root.Path());
    const platform::UniqueFd deepest = OpenFolder(root / "f1000/inner");

    // Room for about 40 more descriptors than are open now.
    int open = 0;
    for (int fd = 0; fd < 4096; ++fd)
        open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(open + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const InstalledFacts::Files* files = nullptr;
    {
        InstalledFacts seen(rootFd.Get());
        files = Offered(seen, deepest.Get());
        const InstalledFacts::Facts* last = files ? files->Find("last.dat") : nullptr;
        EXPECT_NE(last, nullptr);
        if (last) {
            EXPECT_EQ(last->size, 4);
            EXPECT_TRUE(S_ISREG(last->mode));
        }
        EXPECT_EQ(files ? files->Find("LAST.DAT") : nullptr, nullptr); // exact names only
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A folder that changed after it was listed is asked for again, file by file:
// its facts could name a file that is gone or miss one that came.
TEST(InstalledFacts, AFolderChangedSinceItWasListedIsNotOffered)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one processor: nothing is gathered";
    const test::TempDir root;
    test::WriteFile(root / "a.dat", "abc");
    const platform::UniqueFd rootFd = OpenFolder(root.Path());
    InstalledFacts seen(rootFd.Get());
    ASSERT_NE(Offered(seen, rootFd.Get()), nullptr);
    seen.Stop();
    test::WriteFile(root / "b.dat", "new");
    EXPECT_EQ(seen.In(rootFd.Get()), nullptr);
}

// The gathering is bounded in names, folders included: a folder it would have
// to cut short is not offered, while those listed whole before it are.
TEST(InstalledFacts, AFolderBeyondTheBoundIsNotOffered)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one processor: nothing is gathered";
    const test::TempDir root;
    ASSERT_EQ(::mkdir((root / "big").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "small").c_str(), 0755), 0);
    test::WriteFile(root / "small/one.dat", "1");
    // With the root's two folders and small's file, big's last name is one too many.
    for (std::size_t i = 0; i + 2 < InstalledFacts::kMaxNames; ++i)
        ::close(::open((root / ("big/" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    const platform::UniqueFd rootFd = OpenFolder(root.Path());
    const platform::UniqueFd big = OpenFolder(root / "big");
    const platform::UniqueFd small = OpenFolder(root / "small");
    InstalledFacts seen(rootFd.Get());
    ASSERT_NE(Offered(seen, small.Get()), nullptr); // listed first: folders go from the last name
    for (int i = 0; i < 200 && !seen.In(big.Get()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen.Stop();
    EXPECT_EQ(seen.In(big.Get()), nullptr);
}

} // namespace
} // namespace qx::update
