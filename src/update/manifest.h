#pragma once
#include "update/base/install_folders.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qx::update {

// What a run does with one manifest entry.
enum class EntryState : std::uint8_t {
    Unselected, // current, or not wanted by this installation
    Selected,   // chosen by the comparison, not downloaded yet
    Downloaded, // waiting in the updates folder, size checked and stamped
    Skipped,    // no valid size: reported and left out
    Refused     // not a plain name, or a destination outside the known folders: never touched
};

struct ManifestStorage;

// A piece of a manifest's text: a view into text that the entry holding it
// keeps alive. Reads like a std::string_view and turns into a std::string
// wherever one is wanted.
class ManifestText : public std::string_view {
public:
    constexpr ManifestText() = default;
    constexpr explicit ManifestText(std::string_view text) : std::string_view(text) {}
    operator std::string() const { return std::string(data(), size()); }
};

inline std::string operator+(std::string a, ManifestText b) { return a.append(b); }
inline std::string operator+(const char* a, ManifestText b) { return std::string(a).append(b); }
inline std::string operator+(ManifestText a, std::string_view b) { return std::string(a).append(b); }
inline std::string operator+(ManifestText a, ManifestText b) { return std::string(a).append(b); }

// One line of the host's manifest "tnfiles.lst". Fields are split at ";"
// and not trimmed; numbers are 0 when empty or not an integer. The texts
// refer into the one copy of the list that all its entries share (a line
// costs about 130 bytes beyond its text); an entry copied out of its
// manifest keeps that copy alive.
struct ManifestEntry {
    int index = -1;                    // line number from 0
    std::int32_t stamp = 0;            // field 3: MS-DOS date and time, publisher's local time
    std::int32_t utcStamp = 0;         // field 13: MS-DOS date and time in UTC, 0 when not given
    bool installHost : 1 = false;      // field 5 "Y"
    bool installRemote : 1 = false;    // field 6 "Y"
    bool installHome : 1 = false;      // field 7 "Y"
    bool installTphonsolo : 1 = false; // field 8 "Y"
    bool installKreader : 1 = false;   // field 9 "Y"
    bool refresh : 1 = false;          // field 10 "Y": refresh when present and different
    bool archiveFlag : 1 = false;      // field 14 "Y"
    bool loginFile : 1 = false;        // derived: the destination is the login program's own folder
    EntryState state = EntryState::Unselected;
    std::int64_t size = 0;    // field 4: bytes; -1 when the host has no valid size (any negative value)
    ManifestText line;        // the line as the host wrote it (UTF-8), without its line end
    ManifestText name;        // field 1: file name on the host and in the updates folder
    ManifestText destination; // field 2: destination folder with its placeholders

    // Derived once the manifest is checked against the installation's folders.
    ManifestText folder;     // ExpandFolder(destination): absolute, "/" separators, trailing "/"
    ManifestText targetName; // TargetName(name): the installed file's name

    std::shared_ptr<const ManifestStorage> storage; // holds the texts above

    bool Empty() const { return name.empty() && line.find_first_not_of(" \t\r\n") == std::string_view::npos; }
    // An archive to extract after installing: field 14 "Y" and "._ZIP" in the upper-cased name.
    bool IsArchive() const;
    // The install-when-missing column for an install type token (exact case); false for unknown tokens.
    bool InstallsFor(const std::string& installType) const;
    // Installed copy: folder + targetName.
    std::string LocalFile() const { return folder + targetName; }
};

// Splits one line into its fields (nothing derived yet); the entry keeps its own copy of the line.
ManifestEntry ParseManifestLine(std::string line, int index);

// The host file names an update list (as the host sent it) names, in its
// order and as spelled; lines without a name are left out.
std::vector<std::string> ListedNames(const std::string& hostText);
// The same names upper-cased, for matching the files waiting beside a saved list.
std::set<std::string> NamesInList(const std::string& hostText);

// The installed name of a host file name: a last extension beginning with "_"
// loses the "_" and the name is upper-cased ("QXSOFT._EXE" -> "QXSOFT.EXE",
// "Forms._zip" -> "FORMS.ZIP"); any other name is kept as it is.
std::string TargetName(std::string_view name);

// The largest manifest read: 128 MiB and 2,000,000 lines, far beyond any
// release. Each line takes about 130 bytes of memory beyond its text, so a
// list of 1,000,000 lines of 70 bytes is read and compared in about 200 MiB.
constexpr std::int64_t kMaxManifestBytes = std::int64_t{128} << 20;
constexpr std::size_t kMaxManifestLines = 2'000'000;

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
    // Same, from a file, read piece by piece into the one copy the entries
    // share; a missing or unreadable file raises qx::Error, and so does one
    // larger than kMaxManifestBytes or longer than kMaxManifestLines.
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
    static Manifest Parse(std::shared_ptr<ManifestStorage> storage, const std::string& shown,
                          const InstallFolders& folders);
    static Manifest FromFd(int fd, const std::string& shown, const InstallFolders& folders);

    std::vector<ManifestEntry> entries_;
    std::vector<std::string> refusals_;
    // Built on the first lookup: the hash of each upper-cased name (high half)
    // and the entry's index (low half), sorted; 8 bytes per line.
    mutable std::vector<std::uint64_t> byName_;
    mutable bool indexed_ = false;
};

} // namespace qx::update
