#include "platform/instance_lock.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using qx::platform::SingleInstanceLock;

TEST(SingleInstanceLock, OneHolderPerProgramFile)
{
    qx::test::TempDir dir;
    qx::test::WriteFile(dir / "prog", "");
    qx::test::WriteFile(dir / "other", "");
    auto first = SingleInstanceLock::Acquire(dir / "prog", dir.Path());
    ASSERT_TRUE(first);
    EXPECT_FALSE(SingleInstanceLock::Acquire(dir / "prog", dir.Path()));
    // The same file reached through another path counts as the same program.
    EXPECT_FALSE(SingleInstanceLock::Acquire(dir / "./prog", dir.Path()));
    EXPECT_TRUE(SingleInstanceLock::Acquire(dir / "other", dir.Path()));
    first.reset();
    EXPECT_TRUE(SingleInstanceLock::Acquire(dir / "prog", dir.Path()));
}
