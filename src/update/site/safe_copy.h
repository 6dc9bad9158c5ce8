#pragma once
// Copying files into a site safely: `SafeCopyFile` and `SafeCopyAt` write a complete copy
// under a temporary name and rename it into place (a crash leaves the old or the new file),
// with the modes `CopyModes` asks for, and raise a FileSystem `Error` carrying errno and the
// Windows error number on failure; plus the small file tests the copies need.
#include "platform/error.h"
#include "update/site/staged_file.h"

#include <string>

namespace qx::update {

// How an installed copy gets its permission bits.
enum class CopyModes {
    Source,    // those of the source without group or other write nor set-id bits (backups)
    ByContent, // 0755 when the content starts as a program does (ELF, "#!"), else 0644; the umask
               // applies. The source must not be a symbolic link (installing a waiting update).
    Data       // 0644, the umask applied: never executable. The source must not be a link.
};

// Copies `source` over `target` (names matched without regard to case),
// keeping the source's last-write time. The copy is written unnamed, synced
// and renamed into place, and the folder synced, so a crash or a power loss
// leaves either the old or the complete new file. With `replace` false an
// existing target is never replaced: the copy fails instead (error 80).
// A missing source copies nothing. Raises ErrorKind::FileSystem (Code: errno,
// WinCode: n): "CopyFileEx failed. Source=... Target=... Error=n" on failure.
void SafeCopyFile(const std::string& source, const std::string& target, CopyModes modes, bool replace = true);

// The same between folder handles: the file `name` of `from` over `toName`
// in `to`; `shownSource` and `shownTarget` name them in messages. Nothing is
// followed: a source that is a link is copied as the link itself (Source
// modes, as backups keep it) or refused (ByContent); a target that is a link
// is replaced by the new file, never written through.
void SafeCopyAt(int from, const std::string& name, const platform::SharedFolder& to, const std::string& toName,
                CopyModes modes, bool replace, const std::string& shownSource, const std::string& shownTarget);

// The first half of SafeCopyAt for a regular file, for installing many files
// with one flush: the copy of `name` is written for `toName` in `to`, with its
// modes and the source's time, but neither flushed nor named; the caller
// flushes the file system (SyncFileSystem) and commits it. A source that is a
// link is refused (access denied). Nothing staged when the source is missing.
// Raises qx::Error as SafeCopyAt does.
StagedFile StageCopyAt(int from, const std::string& name, const platform::SharedFolder& to, const std::string& toName,
                       CopyModes modes, const std::string& shownSource, const std::string& shownTarget);

// StageCopyAt for a waiting update, which the run erases once it is
// installed: when `from` and `to` lie on one file system and the waiting file
// is plainly the running user's (platform::PlainlyOurs: nobody else can change
// it or reach it by another name), the file itself is staged, with its mode
// set by its content, and parked beside its target (StagedFile::Adopt, Park);
// nothing is copied. Else, and when the link is refused (a bind mount), a copy
// is staged. Nothing staged when the source is
// missing or `toName` already is this very file (a run that stopped after
// installing it). Raises qx::Error as SafeCopyAt does.
StagedFile StageWaitingAt(int from, const std::string& name, const platform::SharedFolder& to,
                          const std::string& toName, const std::string& shownSource, const std::string& shownTarget);

// While it lives, CurrentUmask answers the umask read when it was made
// instead of reading it for every file: a run makes one, and nothing in the
// program changes the umask during a run.
class RunUmask {
public:
    RunUmask();
    ~RunUmask();
    RunUmask(const RunUmask&) = delete;
    RunUmask& operator=(const RunUmask&) = delete;

private:
    int previous_;
};

// True when a regular file stands under exactly this name (matched without
// regard to case; "*" and "?" are plain characters here, never a mask).
bool RegularFileExists(const std::string& path);

// True when `data` starts as a program does: an ELF header or "#!".
bool LooksLikeProgram(const char* data, std::size_t size);

// Sets the mode of a file by its content as SafeCopyFile(ByContent) does.
// False (errno set) when the file cannot be read or changed.
bool SetModeByContent(const std::string& file);
bool SetModeByContent(int fd);

// The process's umask, read without changing it.
mode_t CurrentUmask();

} // namespace qx::update
