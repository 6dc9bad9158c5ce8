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
//
// With signing keys, a signed content list "tnfiles.sig" is written beside
// the manifest (see release_signature.h). Its version and build are the
// options', else those of the release's bin/version.ini, else the last two
// folder names of `output` (the server's VERSION/BUILD/ layout).
//
// An output folder that holds an earlier release (a tnfiles.lst) loses the
// files that release listed and the new one does not; other files in it are
// left alone.
struct PublishOptions {
    bool utc = false;
    std::vector<std::string> signingKeys; // private key files (PEM)
    std::string version, build;           // for the signed list; empty: found as above
    std::int64_t published = 0;           // milliseconds since 1970 UTC; 0: now
};

struct PublishResult {
    std::vector<std::string> lines;      // the manifest's lines, as UTF-8 text
    std::vector<std::string> oddSeconds; // files whose time the two-second stamps cannot hold
    std::vector<std::string> warnings;   // worth a look, but the release was published
    std::vector<std::string> removed;    // files of the earlier release that were removed
    std::int64_t bytes = 0;              // of all files
    std::string version, build;          // what the signed list names (when signed)
    std::size_t signatures = 0;
};

// Raises qx::Error naming every file that cannot be published: names that
// differ only in case or would share a name on the server (naming both),
// names the manifest or the code page cannot carry, links, files in COMMON's
// subfolders (login files all go to the login program's own folder).
PublishResult PublishRelease(const std::string& tree, const std::string& output, const PublishOptions& options);

} // namespace qx::update
