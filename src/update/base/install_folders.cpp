#include "update/base/install_folders.h"

#include "common/text.h"

namespace qx::update {

std::string ExpandFolder(const std::string& text, const InstallFolders& folders)
{
    // Separators first, so that a "\" inside a real folder name is never touched.
    std::string s = ToNativeSeparators(text);
    ReplaceText(s, "%DEST_COMMON%/", AddBackslash(folders.common));
    ReplaceText(s, "%DEST_ROOT%/", AddBackslash(folders.root));
    ReplaceText(s, "%WINDOWS%/", AddBackslash(folders.windows));
    ReplaceText(s, "%SYSTEM%/", AddBackslash(folders.system));
    return AddBackslash(s);
}

} // namespace qx::update
