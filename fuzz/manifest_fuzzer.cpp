// The host's update manifest: every line is either refused (named, never
// touched, never found by name) or yields a plain name and a destination
// inside the installation's folders.
#include "platform/error.h"
#include "update/manifest.h"
#include "update/site/site_folder.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Built once and shared by all runs. The manifest and the site check must get the same
    // folders, or the Outside test below would compare unrelated paths.
    static const qx::update::InstallFolders folders{"/nonexistent-qx/Serialno_1/", "/nonexistent-qx/COMMON/",
                                                    "/nonexistent-qx/windows/", "/nonexistent-qx/windows/system32/"};
    (void)qx::update::TargetName(text);
    (void)qx::update::ExpandFolder(text, folders);
    qx::update::SiteFolders site(folders);
    qx::update::Manifest manifest;
    try {
        manifest = qx::update::Manifest::FromText(text, folders);
    } catch (const qx::Error&) {
        // A text refused as a whole with qx::Error is a valid outcome; an exception of another
        // type would escape and end the run.
        return 0;
    }
    for (const auto& e : manifest.Entries()) {
        if (e.Empty())
            continue;
        // A refused entry may share its name with a good one, so a lookup may succeed here; it
        // only must not lead to an entry that is itself refused.
        if (e.state == qx::update::EntryState::Refused) {
            if (manifest.FindManifestEntry(e.name) >= 0 &&
                manifest.Entries()[static_cast<std::size_t>(manifest.FindManifestEntry(e.name))].state ==
                    qx::update::EntryState::Refused)
                std::abort();
            continue;
        }
        if (e.name.empty() || e.name.find_first_of("/\\") != std::string::npos || e.name == "..")
            std::abort();
        if (e.targetName.empty() || e.targetName.find('/') != std::string::npos || e.targetName == "..")
            std::abort();
        if (site.Classify(std::string(e.folder)) == qx::update::SitePlace::Outside)
            std::abort();
        // Only success is required: with duplicate names the index may belong to another entry.
        if (manifest.FindManifestEntry(e.name) < 0)
            std::abort();
    }
    return 0;
}
