// Document text in: the element reader stays bounded and its parts fit the input.
#include "protocol/xml_text.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string name, content, status, rest;
    qx::XMLReadElement(text, name, content, status, rest);
    if (status == "OK" && content.size() + rest.size() > text.size())
        std::abort();
    if (status != "OK" && !(name.empty() && content.empty() && rest.empty()))
        std::abort();
    (void)qx::XMLReadString("a", text, "");
    (void)qx::XMLReadInteger("a", text, 0);
    return 0;
}
