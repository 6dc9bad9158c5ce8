#include "update/waiting_updates.h"

#include "common/text.h"
#include "update/manifest.h"
#include "update/site/site_files.h"

#include <unordered_set>

namespace qx::update {

bool HasWaitingUpdates(int updatesFolderFd)
{
    std::string text;
    const std::string list = sitefs::FindEntry(updatesFolderFd, "tnfiles.lst");
    if (list.empty() || !sitefs::ReadWhole(updatesFolderFd, list, text))
        return false;
    std::unordered_set<std::string> waiting;
    for (const auto& name : sitefs::List(updatesFolderFd))
        if (sitefs::KindOf(updatesFolderFd, name) == sitefs::Kind::File)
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
