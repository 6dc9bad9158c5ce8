#pragma once
#include "platform/file_io.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx::update {

// Where an archive entry may land: its folder parts below the destination,
// or why it may not. Both "/" and "\" separate parts (archives made on
// Windows use either); "." and empty parts are dropped.
struct EntryPath {
    std::vector<std::string> parts; // the file (or folder) is the last part
    bool folder = false;            // the name ends with a separator
    std::string refusal;            // empty when the entry may be extracted
};

// Refuses empty names, absolute names ("/x", "\x", "C:x") and any ".." part.
EntryPath CheckEntryName(std::string_view name);

// Told about each entry as extraction reaches it. Called on the extracting
// thread, between entries; the extraction cannot be stopped from here.
class ExtractObserver {
public:
    virtual ~ExtractObserver() = default;
    virtual void OnEntry(const std::string& name, std::uint64_t index, std::uint64_t count) = 0;
};

// The caller's rules for what entries may do. Called on the extracting thread.
class ExtractGuard {
public:
    virtual ~ExtractGuard() = default;
    // True to leave the entry at `parts` out without counting it as a failure
    // (the guard tells about it itself). Asked for files and folders, before
    // anything of the entry is written.
    virtual bool LeaveOut(const std::string&, const std::vector<std::string>&) { return false; }
    // Before the existing file `name` of the folder `folderFd` (the file at
    // `parts`) is replaced. Raises qx::Error to keep it: the entry then fails.
    virtual void BeforeReplace(int folderFd, const std::string& name, const std::vector<std::string>& parts) = 0;
};

// Extracts every entry of `archive` below `folder` with its stored path,
// creating folders and replacing existing files (matched without regard to
// case). Each file is written under a temporary name, synced and renamed into
// place, so a crash leaves either the old or the complete new file.
//
// An entry that cannot be extracted (encrypted, damaged, refused because it
// would land outside `folder` or is a symbolic link, or failing on disk) is
// skipped; the others are extracted, then the last such failure is raised as
// "Archive error: " + its text. An archive that cannot be opened raises its
// own error before anything is written. Memory stays bounded whatever the
// entry sizes. Before anything is written, the entry sizes together are
// checked against the free space of the destination, and every folder that
// entries go to is walked: a link that is not trusted (see site_folder.h)
// ends the extraction there. Files are never writable by group or others
// and never set-id; the umask applies.
void ExtractArchive(const std::string& archive, const std::string& folder, ExtractObserver* observer = nullptr,
                    ExtractGuard* guard = nullptr);

// The same from an archive held open (taken over) into a folder held open;
// `shownArchive` and `folderPath` name them in messages.
void ExtractArchiveAt(platform::UniqueFd archive, const std::string& shownArchive, int folderFd,
                      const std::string& folderPath, ExtractObserver* observer = nullptr,
                      ExtractGuard* guard = nullptr);

} // namespace qx::update
