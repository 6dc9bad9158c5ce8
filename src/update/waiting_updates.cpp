/*
 * Tells whether a regular file in the updates folder is named by the manifest saved beside it. The
 * folder's names are gathered in upper case first, and the search ends at the first match.
 */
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
    // The list itself must not count as a waiting download, even if it names itself.
    waiting.erase("TNFILES.LST");
    if (waiting.empty())
        return false;
    for (const std::string& name : NamesInList(text))
        if (waiting.count(name))
            return true;
    return false;
}

} // namespace qx::update
