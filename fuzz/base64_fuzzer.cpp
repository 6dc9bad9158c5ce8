// Base64 text in: decoded or refused; encoding then decoding gives the bytes back.
#include "platform/error.h"
#include "protocol/base64.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)qx::Base64ToStr(text);
    } catch (const qx::Error&) {
    }
    if (!text.empty() && qx::Base64ToStr(qx::StrToBase64(text)) != text)
        std::abort();
    return 0;
}
