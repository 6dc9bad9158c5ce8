#pragma once
// Publishing a release: `PublishRelease` turns a release tree into the files and the
// manifest "tnfiles.lst" that the update server serves for one version and build.
#include <cstdint>
#include <string>
#include <vector>

namespace qx::update {

// Turns a release laid out as a site ("COMMON/..." for the login program's
// folder, everything else relative to the site root) into what the update
// server serves for one version and build: the files side by side in
// `output` and their manifest "tnfiles.lst" in the host's code page with CR LF
// line ends. Every file is installed when missing for every install type and
// refreshed when it differs; its MS-DOS stamp is taken in local time, and with
// `utc` also in UTC (which the engine then compares instead).
struct PublishResult {
    std::vector<std::string> lines;      // the manifest's lines, as UTF-8 text
    std::vector<std::string> oddSeconds; // files whose time the two-second stamps cannot hold
};

// Raises qx::Error naming every file that cannot be published: names that
// differ only in case or would share a name on the server (naming both),
// names the manifest or the code page cannot carry, links, files in COMMON's
// subfolders (login files all go to the login program's own folder).
PublishResult PublishRelease(const std::string& tree, const std::string& output, bool utc);

} // namespace qx::update
