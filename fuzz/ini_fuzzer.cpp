// INI text in: reading never fails, and a written value always reads back.
#include "platform/ini_file.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)qx::platform::FindProfileValue(text, "Main", "User");
    (void)qx::platform::FindProfileValue(text, "", "");
    const std::string edited = qx::platform::SetProfileValue(text, "Main", "User", "v1");
    if (qx::platform::FindProfileValue(edited, "main", "user").value_or("") != "v1")
        std::abort();
    return 0;
}
