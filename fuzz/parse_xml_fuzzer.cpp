// Response body in: parsed, or refused with a reason.
#include "protocol/xml_messages.h"

#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    // One object serves all runs, so each parse starts from what the previous input left in it.
    static const auto response = std::make_unique<qx::TXMLResponse>("Qx7-DemoToken-16");
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!response->ParseXML(text) && response->ParseError.empty())
        std::abort();
    // Files count from 1. They are checked after a refused parse too.
    for (int i = 1; i <= qx::kMaxResponseFiles; ++i)
        if (response->File(i).filename.size() > 4 * qx::kFileEntryTextLimit)
            std::abort();
    return 0;
}
