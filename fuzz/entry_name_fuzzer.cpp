// Archive entry names from the host: whatever is accepted stays below the
// destination folder.
#include "update/zip_extract.h"

#include <cstdlib>
#include <string>

// Passes the raw bytes as one entry name and aborts if a refusal still carries parts or an
// accepted name breaks a path rule.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    const qx::update::EntryPath p = qx::update::CheckEntryName(name);
    if (!p.refusal.empty()) {
        if (!p.parts.empty())
            std::abort();
        return 0;
    }
    if (p.parts.empty() && !p.folder)
        std::abort();
    if (!name.empty() && (name[0] == '/' || name[0] == '\\'))
        std::abort();
    // Both separators are looked for, so "a\..\b" cannot pass as one part.
    for (const auto& part : p.parts)
        if (part.empty() || part == "." || part == ".." || part.find_first_of("/\\") != std::string::npos)
            std::abort();
    return 0;
}
