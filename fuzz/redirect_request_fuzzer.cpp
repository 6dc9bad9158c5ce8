// The redirect listener's request reader: input is whatever a local program
// sends to the sign-in's loopback port.
#include "auth/sso/redirect_request.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t length = qx::sso::RequestHeadLength(input);
    if (length > input.size())
        std::abort();
    if (const auto request = qx::sso::ParseRequestHead(length ? input.substr(0, length) : input)) {
        if (request->method.empty() || request->path.empty())
            std::abort(); // a request line always has both
        for (const auto& [key, value] : request->query)
            if (key.size() > input.size() || value.size() > input.size())
                std::abort();
    }
    qx::sso::FormDecode(input);
    return 0;
}
