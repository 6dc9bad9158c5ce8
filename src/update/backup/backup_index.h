#pragma once
#include "update/base/install_folders.h"
#include "update/base/run_context.h"

#include <string>
#include <vector>

namespace qx::update {

class RunBackups;

// Each backup run keeps an index of what the run changed, so the site can be
// put back exactly as it was: where each backed-up file came from (files of
// the same name from different folders included), which files the run added
// and which folders it made. A record is appended and synced before the
// change it describes, so after a crash the index names at least everything
// that was changed.
inline constexpr const char* kBackupIndexName = "qxbackup.idx";

// Ends a record that a crash cut short, so that it never reads as a record.
inline constexpr const char* kTornRecordMark = "\t!";

struct BackupRecord {
    enum class Kind { Replaced, Added, FolderMade };
    Kind kind = Kind::Replaced;
    // Where on the site: "ROOT/" (the site root), "COMMON/" (the login
    // program's folder), "WINDOWS/" or "SYSTEM/", then the path below it.
    std::string place;
    std::string backup; // Replaced: the copy's path relative to the run folder
};

// One line of the index, and back (false for a line that is not a record).
std::string FormatBackupRecord(const BackupRecord& record);
bool ParseBackupRecord(const std::string& line, BackupRecord& record);
// The records of an index text, in order; torn or foreign lines are left out.
std::vector<BackupRecord> ParseBackupIndex(const std::string& text);

// The place of an absolute path among the installation's folders (existing
// parts matched as the engine matches them); empty when it lies elsewhere.
std::string PlaceOf(const InstallFolders& folders, const std::string& path);
// Whether a Replaced record's backup copy lies where the run puts the copy of
// a file of that place (its name, under the place's folder or a numbered
// folder below it, or under the place itself); other kinds always fit. A
// record that does not fit is never restored: its place was not the file's.
bool BackupFitsPlace(const BackupRecord& record);

// Splits a place into its base ("ROOT", "COMMON", ...) and the path below it.
bool SplitPlace(const std::string& place, std::string& base, std::string& relative);

// Records, before the change, that `installed` is about to be replaced and
// its current copy goes to `backup` (a path in the run's backup folder), or,
// with `backup` empty, that the run adds it. Raises qx::Error when the index
// cannot be written: nothing is changed without its record.
void RecordRestorePoint(const RunContext& ctx, const std::string& installed, const std::string& backup);

// The same for many changes at once: RestorePointLine gives the record of one
// (empty when it lies outside the site's folders) without writing it, and
// AppendRecordLines appends such lines in one write and one flush, before the
// changes they describe. Raises qx::Error as RecordRestorePoint does.
std::string RestorePointLine(const RunContext& ctx, const std::string& installed, const std::string& backup);
void AppendRecordLines(const RunContext& ctx, const std::vector<std::string>& lines);

// Records the folders on the way to `folder` that do not exist yet, outermost
// first, before the run makes them (creating the run's backup folder).
void RecordNewFolders(const RunContext& ctx, RunBackups& backups, const std::string& folder);

} // namespace qx::update
