#include "platform/loaded_library.h"

#include <cstring>
#include <gtest/gtest.h>

using qx::platform::LoadedLibrary;

TEST(LoadedLibrary, BindsTheFunctionsOfALibraryThatIsThere)
{
    LoadedLibrary c("libc.so.6");
    decltype(&std::strlen) strlenOf = nullptr;
    c.Bind(strlenOf, "strlen");
    ASSERT_TRUE(c.Complete()) << c.Why();
    ASSERT_NE(strlenOf, nullptr);
    EXPECT_EQ(strlenOf("four"), 4u);
}

// What the first user of a missing library or function raises: the reason
// names what is missing, and nothing is left pointing anywhere.
TEST(LoadedLibrary, AMissingLibraryOrFunctionIsNamed)
{
    LoadedLibrary none("libqx-not-installed.so.9");
    decltype(&std::strlen) slot = &std::strlen;
    none.Bind(slot, "strlen");
    EXPECT_FALSE(none.Complete());
    EXPECT_EQ(slot, nullptr);
    EXPECT_NE(none.Why().find("libqx-not-installed.so.9"), std::string::npos) << none.Why();

    LoadedLibrary c("libc.so.6");
    decltype(&std::strlen) first = nullptr, missing = nullptr, after = nullptr;
    c.Bind(first, "strlen");
    c.Bind(missing, "qx_no_such_function");
    c.Bind(after, "strlen");
    EXPECT_FALSE(c.Complete());
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(after, nullptr);
    EXPECT_NE(c.Why().find("qx_no_such_function"), std::string::npos) << c.Why();
}
