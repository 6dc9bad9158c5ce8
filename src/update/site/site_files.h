#pragma once
#include "update/site/staged_file.h"
#include "update/site/tree_owner.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

// File operations below a site's folders for the administrator's tools
// (rollback, status, the run record). Site folders may be writable by other
// users, so a path below a base folder is walked one name at a time from an
// open folder, never following a link; every change is synced and reported
// to FileStep() once it is done.
namespace qx::update::sitefs {

// Opens a base folder the administrator named, from "/" with OpenOwnedTree:
// with TreeWalk::Strict a folder that another user can change raises
// ErrorKind::LinkRefused (naming `command` as what to run as its owner); only trusted
// links are followed. Empty handle, errno set, on failure.
FolderHandle OpenTop(const std::string& path, TreeWalk walk = TreeWalk::Strict, const std::string& command = {});

// Splits "a/b/c" into its names; false for an empty name, ".", ".." or a
// leading "/".
bool SplitRelative(const std::string& relative, std::vector<std::string>& names);

// The name under which `name` stands in the folder: itself, or the first
// entry that differs from it only in case (names on the site match without
// regard to case); empty when there is none.
std::string FindEntry(int folderFd, const std::string& name);

// Walks `relative` (folders only) below `top`, names matched as FindEntry
// does. A link or a non-folder on the way fails with ELOOP/ENOTDIR. With
// `create`, missing folders are made (0755, umask applies; with `syncMade`
// false they are not synced, for a caller that flushes the file system
// later); before each one is made, `beforeMake` (when set) receives its path
// relative to `top`, so a caller can record it first. Empty handle, errno
// set, on failure.
FolderHandle Walk(const FolderHandle& top, const std::string& relative, bool create,
                  const std::function<void(const std::string&)>& beforeMake = {}, bool syncMade = true);

enum class Kind { Missing, File, Folder, Other };
// What stands under `name` in the folder, never following a link (a link is Other).
Kind KindOf(int folderFd, const std::string& name, struct stat* st = nullptr);

// Copies the regular file `srcName` of `srcFolder` (never a link) to `dstName`
// in `dst`, with its permission bits and times, through a staged file and one
// rename: a crash leaves the old or the complete new file. With `replace`
// false an existing entry is never replaced (EEXIST). 0 or errno.
int CopyFile(int srcFolder, const std::string& srcName, const FolderHandle& dst, const std::string& dstName,
             bool replace);

// As CopyFile, but leaves the copy parked in `out` (see StagedFile::Park),
// not flushed: the caller flushes many at once with SyncFileSystem, then
// commits each. `bytes` (when given) receives the size copied. 0 or errno.
int StageCopy(int srcFolder, const std::string& srcName, const FolderHandle& dst, const std::string& dstName,
              StagedFile& out, std::uint64_t* bytes = nullptr);

// Copies a regular file (never a link) straight under `dstName` (made or
// truncated, never through a link), with its permission bits and times, and
// without flushing: only for a folder of the caller's own whose content
// counts after a later SyncFileSystem, and that is written again from the
// start when a crash came first. 0 or errno.
int CopyUnsynced(int srcFolder, const std::string& srcName, int dstFolder, const std::string& dstName);
// Writes `data` straight under `name` in the same way. 0 or errno.
int WriteUnsynced(int folderFd, const std::string& name, const std::string& data, mode_t mode = 0644);

// Removes a file (or a link, never followed); a missing one counts as removed.
// With `sync` false the folder is not synced (the caller flushes later). 0 or errno.
int RemoveFile(int folderFd, const std::string& name, bool sync = true);
// Removes an empty folder; a missing one counts as removed. 0 or errno
// (ENOTEMPTY when it holds something). `sync` as for RemoveFile.
int RemoveFolder(int folderFd, const std::string& name, bool sync = true);
// Makes a folder; an existing one is fine. 0 or errno.
int MakeFolder(int folderFd, const std::string& name, bool sync = true);

// Replaces a small file atomically, with `mode` and, when given, the times
// `times` (access, modification). 0 or errno.
int WriteWhole(const FolderHandle& folder, const std::string& name, const std::string& data, mode_t mode = 0644,
               const timespec* times = nullptr);
// Reads a regular file (not a link); false, errno set, on failure.
bool ReadWhole(int folderFd, const std::string& name, std::string& out);
// Appends `line` and a line feed, synced. A line that a crash left without its
// line feed is ended first with `unfinished` and a line feed, so it never runs
// into the new one and a reader can tell it was cut short. 0 or errno.
int AppendLine(int folderFd, const std::string& name, const std::string& line, const std::string& unfinished = "");

// The names in a folder ("." and ".." left out), sorted.
std::vector<std::string> List(int folderFd);

} // namespace qx::update::sitefs
