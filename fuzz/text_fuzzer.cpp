// Outside text in: the helpers that split, search and convert it.
#include "common/text.h"
#include "platform/codepage.h"
#include "platform/folder_index.h"
#include "platform/processes.h"
#include "platform/unicode.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const qx::platform::CodePage cp1252("WINDOWS-1252");
    // Any byte may occur here, also those that WINDOWS-1252 leaves unassigned, so the conversion
    // has to keep them distinct.
    if (cp1252.FromUtf8(cp1252.ToUtf8(text)) != text) // every byte survives
        std::abort();
    for (int field : {0, 1, 2, 1024, 1025})
        (void)qx::GetPiece(text, field, ';');
    std::string replaced = text;
    // The replacement is part of the search text, so a run of spaces can hold a new match after
    // each replacement.
    qx::ReplaceText(replaced, "  ", " ");
    (void)qx::UpperText(text);
    (void)qx::TextToInt(text);
    (void)qx::PadLeft(text, 7, '0');
    (void)qx::GetExtension(text);
    (void)qx::ReplaceExtension(text, "new", "exe");
    (void)qx::platform::SplitCommandLine(text);
    // An odd size gives the second part the extra byte: 5 bytes split into 2 and 3.
    const auto half = text.size() / 2;
    (void)qx::platform::WildcardMatch(text.substr(0, half), text.substr(half));
    if (qx::platform::Utf8Length(qx::platform::Utf8Prefix(text, 5)) > 5)
        std::abort();
    return 0;
}
