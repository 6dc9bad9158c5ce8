/*
 * Walks the archive's directory without extracting, so the index names the folders its entries
 * need before any exist. File entries go on to the run's backups by folder and name. It must run
 * before the extraction, while missing folders can still be told from existing ones.
 */
#include "update/archive_backup.h"

#include "common/text.h"
#include "platform/folder_index.h"
#include "update/backup/backup_index.h"
#include "update/zip_extract.h"
#include "update/zip_library.h"

#include <memory>

namespace qx::update {

void BackUpArchiveTargets(const RunContext& ctx, RunBackups& backups, const std::string& folder,
                          const std::string& archiveName)
{
    int error = 0;
    std::unique_ptr<zip_t, void (*)(zip_t*)> archive(
        Zip().zip_open(platform::ResolvePath(folder + archiveName).c_str(), ZIP_RDONLY, &error), Zip().zip_discard);
    if (!archive)
        return;
    const zip_int64_t count = Zip().zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = Zip().zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!raw)
            continue;
        const EntryPath entry = CheckEntryName(raw);
        // An empty parts list must stop here: the size() - 1 below would wrap around.
        if (!entry.refusal.empty() || entry.parts.empty())
            continue; // never extracted
        std::string below = AddBackslash(folder);
        // A file's last part is its name: "a/b/c.txt" walks two folders, and so does the folder
        // entry "a/b/".
        const std::size_t folders = entry.folder ? entry.parts.size() : entry.parts.size() - 1;
        for (std::size_t p = 0; p < folders; ++p)
            below += entry.parts[p] + "/";
        RecordNewFolders(ctx, backups, below);
        if (!entry.folder)
            backups.NoteAddedByArchive(below, entry.parts.back());
    }
}

} // namespace qx::update
