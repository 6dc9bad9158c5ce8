#pragma once
// Where a user's sites live (`ChooseInstallationRoot`), and whose business the program's own
// files are (`ProgramFilesAreManaged`): a tree is only ever written by the user who owns it, so
// the package's folders are left alone and each user gets an own root (`MakePrivateFolders`).
#include <string>

namespace qx {

// Every tree the program writes belongs to the user who runs it. The system
// package marks its program folder with kPackageMarker; that folder and the
// installation root above it are root's. Each user (root too) then keeps the
// sites and the default Windows folders in an own installation root in the
// data folder. An unpackaged tree that the user can write keeps its sites
// beside COMMON, as on Windows.

// The marker file the system package installs in its program folder.
constexpr const char* kPackageMarker = "package.flg";

// The marker is a regular file in `common` (a link does not count).
bool IsPackagedProgramFolder(const std::string& common);

// Whether the running user may add files to `folder`, asked of its
// permissions alone: nothing is created, so a look changes nothing on disk.
// A read-only disk counts as not writable.
bool WritableFolder(const std::string& folder);

// The program's own files are the system package's business: the folder is
// the package's or the running user cannot write to it. Login files are then
// never downloaded or replaced.
bool ProgramFilesAreManaged(const std::string& common);

// The user's own installation root: $XDG_DATA_HOME/orvalis/ (by default
// ~/.local/share/orvalis/), with a trailing "/". Not created here.
std::string UserInstallationRoot();

// The installation root the running user's sites and the default Windows and
// system folders go into: `root` (the folder above COMMON, trailing "/") for
// an unpackaged tree the user can write, else UserInstallationRoot(). Nothing
// is made here (see MakePrivateFolders).
std::string ChooseInstallationRoot(const std::string& common, const std::string& root);

// Makes the missing folders of `folder`, each with mode 0700, as a user's
// own data and configuration folders are made. Throws qx::Error naming the
// folder that cannot be made.
void MakePrivateFolders(const std::string& folder);

} // namespace qx
