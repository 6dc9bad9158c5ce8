#include "update/waiting_updates.h"

#include "common/text.h"
#include "platform/file_io.h"
#include "platform/folder_index.h"
#include "update/manifest.h"

#include <unordered_set>

namespace qx::update {

bool HasWaitingUpdates(const std::string& updatesFolder)
{
    std::string text;
    if (!platform::ReadWholeFile(platform::ResolvePath(updatesFolder + "tnfiles.lst"), text))
        return false;
    std::unordered_set<std::string> waiting;
    for (const auto& entry : platform::ReadFolder(updatesFolder))
        if (entry.kind == platform::EntryKind::File)
            waiting.insert(UpperText(entry.name));
    waiting.erase("TNFILES.LST");
    if (waiting.empty())
        return false;
    std::size_t start = 0;
    for (int index = 0; start < text.size(); ++index) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const ManifestEntry e = ParseManifestLine(text.substr(start, end - start), index);
        if (!e.name.empty() && waiting.count(UpperText(e.name)))
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace qx::update
