#pragma once
#include "update/base/install_folders.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace qx::update {

// What a run does with one manifest entry.
enum class EntryState {
    Unselected, // current, or not wanted by this installation
    Selected,   // chosen by the comparison, not downloaded yet
    Downloaded, // waiting in the updates folder, size checked and stamped
    Skipped,    // no valid size: reported and left out
    Refused     // not a plain name, or a destination outside the known folders: never touched
};

// One line of the host's manifest "tnfiles.lst". Fields are split at ";"
// and not trimmed; numbers are 0 when empty or not an integer.
struct ManifestEntry {
    int index = -1;                // line number from 0
    std::string line;              // the line as the host wrote it (UTF-8)
    std::string name;              // field 1: file name on the host and in the updates folder
    std::string destination;       // field 2: destination folder with its placeholders
    std::int32_t stamp = 0;        // field 3: MS-DOS date and time, publisher's local time
    std::int64_t size = 0;         // field 4: bytes; -1 when the host has no valid size (any negative value)
    bool installHost = false;      // field 5 "Y"
    bool installRemote = false;    // field 6 "Y"
    bool installHome = false;      // field 7 "Y"
    bool installTphonsolo = false; // field 8 "Y"
    bool installKreader = false;   // field 9 "Y"
    bool refresh = false;          // field 10 "Y": refresh when present and different
    std::int32_t utcStamp = 0;     // field 13: MS-DOS date and time in UTC, 0 when not given
    bool archiveFlag = false;      // field 14 "Y"

    // Derived once the manifest is checked against the installation's folders.
    std::string folder;     // ExpandFolder(destination): absolute, "/" separators, trailing "/"
    std::string targetName; // TargetName(name): the installed file's name
    bool loginFile = false; // the destination is the login program's own folder
    EntryState state = EntryState::Unselected;

    bool Empty() const { return name.empty() && line.find_first_not_of(" \t\r\n") == std::string::npos; }
    // An archive to extract after installing: field 14 "Y" and "._ZIP" in the upper-cased name.
    bool IsArchive() const;
    // The install-when-missing column for an install type token (exact case); false for unknown tokens.
    bool InstallsFor(const std::string& installType) const;
    // Installed copy: folder + targetName.
    std::string LocalFile() const { return folder + targetName; }
};

// Splits one line into its fields (nothing derived yet).
ManifestEntry ParseManifestLine(const std::string& line, int index);
ManifestEntry ParseManifestLine(std::string&& line, int index);

// The installed name of a host file name: a last extension beginning with "_"
// loses the "_" and the name is upper-cased ("QXSOFT._EXE" -> "QXSOFT.EXE",
// "Forms._zip" -> "FORMS.ZIP"); any other name is kept as it is.
std::string TargetName(const std::string& name);

// The largest manifest read: 16 MiB, some 250,000 lines, far beyond any
// release; its entries then take about 120 MiB of memory.
constexpr std::int64_t kMaxManifestBytes = 16 << 20;

// The lines of a manifest with their derived values.
class Manifest {
public:
    Manifest() = default;
    // Reads the text (host code page bytes, CR LF or LF lines). Every entry is
    // checked before it is returned: a name that is not a plain file name, or
    // a destination outside the installation's folders, makes that entry
    // Refused (never selected, never found by name) and adds a text naming
    // the line to Refusals(); the other entries stand.
    static Manifest FromText(const std::string& hostBytes, const InstallFolders& folders);
    // Same, from a file; a missing or unreadable file raises qx::Error, and so
    // does one larger than kMaxManifestBytes.
    static Manifest Load(const std::string& file, const InstallFolders& folders);
    // Same, from the file `name` of a folder; a link there is not read.
    static Manifest LoadAt(int folderFd, const std::string& name, const InstallFolders& folders);

    const std::vector<ManifestEntry>& Entries() const { return entries_; }
    // Entries may change state; their names must stay as read.
    std::vector<ManifestEntry>& Entries() { return entries_; }
    std::size_t Size() const { return entries_.size(); }

    // Why entries were refused, one ready-to-show text per refused line.
    const std::vector<std::string>& Refusals() const { return refusals_; }

    // Index of the first entry whose name equals `name` without regard to case; -1 when none.
    int FindManifestEntry(const std::string& name) const;

private:
    std::vector<ManifestEntry> entries_;
    std::vector<std::string> refusals_;
    mutable std::unordered_map<std::string, int> byName_; // upper-cased name -> first index
    mutable bool indexed_ = false;
};

} // namespace qx::update
