#include "update/waiting_updates.h"

#include "common/text.h"
#include "update/manifest.h"
#include "update/site/tree_owner.h"

#include <unordered_set>

namespace qx::update {

bool HasWaitingUpdates(const platform::Folder& updates)
{
    std::string text;
    const std::string list = updates.FindNoCase("tnfiles.lst");
    if (list.empty() || !updates.ReadWhole(list, text))
        return false;
    std::unordered_set<std::string> waiting;
    for (const auto& name : updates.Names())
        if (updates.KindOf(name) == platform::EntryKind::File)
            waiting.insert(UpperText(name));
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
