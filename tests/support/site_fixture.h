#pragma once
// A site tree in a temporary folder and an installer run over it, for tests
// that drive the update steps directly; and what tests of sites compare:
// MS-DOS stamps and snapshots of a folder tree.
#include "support/test_support.h"
#include "update/base/run_context.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qx::test {

// The MS-DOS stamp of a local date and time, as the update list writes it.
std::int32_t DosStamp(int year, int month, int day, int hour, int minute, int second);

struct TreeOptions {
    std::vector<std::string> skip; // folders left out wherever they are: "bin/backup"
    // Folders by kind, mode, owner and time; false: by presence only ("folder"),
    // for runs that may add and remove entries of their own in between.
    bool folderDetails = true;
    bool nanoseconds = true; // false: times to the second
};

// Every entry below `folder`, hidden ones and links too, by relative path:
// "<mode> <owner> <seconds>.<nanoseconds> <content>" for files, the link's
// target after " -> " for links. Nothing is followed through a link.
std::map<std::string, std::string> SnapshotTree(const std::string& folder, const TreeOptions& options = {});

// The regular files below `folder` by relative path, content only.
std::map<std::string, std::string> FileContents(const std::string& folder);

// Status texts nobody reads.
struct SilentReporter : update::RunReporter {
    void SetStatus(const std::string&, int, int) override {}
    void SetProgress(int) override {}
    void ClearFileCount() override {}
};

// The inputs of a run over the site kSiteName below `dir` ("/"-ended): the
// program folder COMMON/ beside it, the Windows and system folders below it,
// backup name "261214_101500", type HOME.
update::RunInputs SiteInputs(const std::string& dir);

// A site in a temporary folder and a run over it that answers through `ui`
// and reports nowhere (set ctx.services.reporter to watch). MakeFolders
// creates the program folder, the root, bin/ and bin/updates/.
struct SiteFixture {
    static constexpr const char* kSiteName = "Serialno_7";

    SiteFixture();
    SiteFixture(const SiteFixture&) = delete;
    SiteFixture& operator=(const SiteFixture&) = delete;

    void MakeFolders(mode_t mode = 0755) const;
    // Another run over the same site with the same services, its inputs changed by `change`.
    update::RunContext OtherRun(const std::function<void(update::RunInputs&)>& change) const;
    std::string Root(const std::string& rel) const { return ctx.inputs.folders.root + rel; }
    std::string Common(const std::string& rel) const { return ctx.inputs.folders.common + rel; }
    std::string Update(const std::string& name) const { return ctx.inputs.UpdatesPath() + name; }
    std::string Backup(const std::string& rel) const { return ctx.backupPath + rel; }

    TempDir dir;
    FakeUserInterface ui;
    SilentReporter silent;
    update::RunContext ctx;
};

} // namespace qx::test
