#pragma once
// File and folder operations of the common library, under the Windows program's names:
// existence and size tests, erasing, copying, renaming, making folders, listing, file stamps
// and text files. Failures raise Error (ErrorKind::FileSystem) or return the Windows number.
#include "platform/file_io.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

// File and folder operations. Paths use "/"; names match without regard to
// case (an operation on "QXCLIENT.EXE" finds "qxclient.exe"); new files keep
// the caller's case. Error numbers in results and messages are the Windows
// numbers of platform/win_error.h.

enum class SearchKind {
    NormalFiles,     // regular files that are not hidden
    FilesWithHidden, // regular files
    FolderEntries    // files and folders that are not hidden, "." and ".." included
};

// Names (without folder) that a search on `path` (wildcards allowed in the last part) yields.
std::vector<std::string> SearchNames(const std::string& path, SearchKind kind);

bool FileFound(const std::string& path);
bool EraseFiles(const std::string& path);
void EraseFileEx(const std::string& file);
void CopyFileEx(const std::string& source, const std::string& target);
bool RenameFileTo(const std::string& oldPath, const std::string& newPath);
void RenameFileOrFail(const std::string& oldPath, const std::string& newPath);
bool MakeFolder(const std::string& folder);
void MakeFolderOrFail(const std::string& folder);
bool CanWriteFolder(const std::string& folder);
std::int32_t FileDateStamp(const std::string& file);
bool SetFileDateStamp(const std::string& file, std::int32_t stamp);
// Size in bytes, or -1 when the file cannot be opened (64-bit: files of 2 GiB and more work).
std::int64_t FileSizeOf(const std::string& file);
bool FileInUse(const std::string& file);
void PurgeOldFiles(const std::string& folder, const std::string& mask, int days);
// Upper-cased names, sorted in the collation of the user's locale.
void ListFiles(const std::string& folder, const std::string& mask, bool includeHidden, std::vector<std::string>& list);

// A text file opened for writing or appending; closed by Close() (which raises
// an input/output error on failure) or, silently, by the destructor.
class TextFile {
public:
    void Write(const std::string& text);
    void Close();
    const std::string& Path() const { return path_; }

private:
    friend TextFile OpenTextForWrite(const std::string& file);
    friend TextFile OpenTextForAppend(const std::string& file);
    TextFile(platform::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    platform::UniqueFd fd_;
    std::string path_;
};

TextFile OpenTextForWrite(const std::string& file);
TextFile OpenTextForAppend(const std::string& file);

// Standard folders, each with a trailing "/".
std::string GetTempFolder();
std::string GetWindowsFolder();
std::string GetSystemFolder();
std::string GetAppDataFolder(const std::string& subfolder);

// The installation root (the folder above COMMON/) that the default Windows
// and system folders are derived from.
void SetInstallationRoot(const std::string& root);
std::string GetInstallationRoot();

} // namespace qx
