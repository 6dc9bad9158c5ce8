/*
 * Describes a site in a temporary folder and captures folder trees as maps that tests can compare.
 * SiteInputs derives the paths of a run from one base folder, and SiteFixture builds its context
 * from them. The context points at the fixture's own user interface and reporter, so a run made by
 * OtherRun must not outlive the fixture.
 */
#include "support/site_fixture.h"

#include <filesystem>
#include <sys/stat.h>

namespace qx::test {

// Packs the date into the high 16 bits and the time into the low 16. Seconds are halved, so 30 and
// 31 both store 15. For example, 2026-12-14 10:15:00 gives 1569608160.
std::int32_t DosStamp(int year, int month, int day, int hour, int minute, int second)
{
    return static_cast<std::int32_t>(((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) |
                                     (minute << 5) | (second / 2));
}

std::map<std::string, std::string> SnapshotTree(const std::string& folder, const TreeOptions& options)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    std::error_code ec;
    // A folder that cannot be opened yields the end iterator, hence an empty map.
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), folder).string();
        bool skipped = false;
        // Matches whole trailing path parts: "bin/backup" skips "bin/backup" and "a/bin/backup",
        // but not "a/xbin/backup", where the character before the match is not a slash.
        for (const std::string& skip : options.skip)
            skipped = skipped || rel == skip ||
                      (rel.size() > skip.size() && rel.compare(rel.size() - skip.size(), skip.size(), skip) == 0 &&
                       rel[rel.size() - skip.size() - 1] == '/');
        if (skipped) {
            // Without this the walk would still enter the skipped folder and list its content.
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        if (S_ISDIR(st.st_mode) && !options.folderDetails) {
            tree[rel] = "folder";
            continue;
        }
        std::string value = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                            std::to_string(st.st_mtim.tv_sec) +
                            (options.nanoseconds ? "." + std::to_string(st.st_mtim.tv_nsec) : std::string());
        if (S_ISREG(st.st_mode))
            value += " " + ReadFile(it->path());
        if (S_ISLNK(st.st_mode))
            value += " -> " + fs::read_symlink(it->path()).string();
        tree[rel] = value;
    }
    return tree;
}

std::map<std::string, std::string> FileContents(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    std::error_code ec;
    // is_regular_file looks through links, so the second test is what leaves out links to files.
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink())
            files[fs::relative(it->path(), folder).string()] = ReadFile(it->path());
    return files;
}

update::RunInputs SiteInputs(const std::string& dir)
{
    update::RunInputs in;
    const std::string root = dir + SiteFixture::kSiteName + "/";
    in.folders = {root, dir + "COMMON/", root + "windows/", root + "windows/system32/"};
    in.backupName = "261214_101500";
    in.installType = "HOME";
    return in;
}

// The context is built from dir, which works because dir is declared before ctx and so already
// exists.
SiteFixture::SiteFixture() : ctx(SiteInputs(dir.Path()), {}) { ctx.services = {&ui, &silent, nullptr, nullptr}; }

update::RunContext SiteFixture::OtherRun(const std::function<void(update::RunInputs&)>& change) const
{
    update::RunInputs inputs = ctx.inputs;
    change(inputs);
    return update::RunContext(std::move(inputs), ctx.services);
}

void SiteFixture::MakeFolders(mode_t mode) const
{
    // Parents come before their children, because mkdir makes one level at a time. Results are
    // ignored, so folders that already exist do no harm.
    for (const std::string& f :
         {ctx.inputs.folders.common, ctx.inputs.folders.root, ctx.inputs.BinPath(), ctx.inputs.UpdatesPath()})
        ::mkdir(f.c_str(), mode);
}

} // namespace qx::test
