// Host data in: the group's rule values and the earlier passwords.
#include "auth/password_rules.h"
#include "platform/error.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Rule values, past list and password, separated by the first two NULs.
    const auto a = input.find('\0');
    const auto b = a == std::string::npos ? a : input.find('\0', a + 1);
    const std::string rules = input.substr(0, a);
    const std::string past = a == std::string::npos ? "" : input.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    const std::string password = b == std::string::npos ? "" : input.substr(b + 1);
    for (const auto& item : qx::SplitCommaText(rules))
        if (item.find('\0') != std::string::npos)
            std::abort();
    (void)qx::SplitLines(past);
    try {
        qx::CheckPasswordRules(password, rules, past);
    } catch (const qx::Error&) {
    }
    return 0;
}
