#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace qx::test {

// One entry of a test archive.
struct ArchiveEntry {
    enum class Kind { File, Folder, Link };
    std::string name;
    std::string content; // for a link: its target
    Kind kind = Kind::File;
    mode_t mode = 0;        // Unix permission bits; 0 stores no Unix attributes (as on Windows)
    bool encrypted = false; // AES-256 with a password the extraction never has
    bool stored = false;    // no compression (the content stands in the file as it is)
    long long mtime = 0;    // 0: libzip's default time
};

// Writes a ZIP archive with libzip.
void MakeArchive(const std::string& path, const std::vector<ArchiveEntry>& entries);

} // namespace qx::test
