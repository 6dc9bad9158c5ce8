#pragma once
#include "platform/file_io.h"
#include "update/site/site_folder.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace qx::update {

// One owner per tree: a folder that a program writes must not be changeable
// by anybody but root and the user running it, nor may any folder above it,
// or another user could swap what the run is about to write for something of
// theirs (the rule of git's safe.directory and OpenSSH's StrictModes). A
// folder is trusted when it belongs to root or the running user and cannot be
// written by group or others, unless it is sticky (then nobody can swap an
// entry they do not own).

// Why a folder is not trusted.
enum class TreeFault { None, Owner, Writable };

// The login name of `uid`, or "user <uid>" when it has none.
std::string UserName(uid_t uid);

// The fault of a folder with status `st`.
TreeFault FolderFault(const struct stat& st);

// The ready-to-show refusal for `folder` with status `st`. `command` is what
// the running user ran; the text tells to run it as the folder's owner.
std::string TreeRefusal(const std::string& folder, const struct stat& st, TreeFault fault, const std::string& command);

// Refuses (ErrorKind::LinkRefused, ready to show; `command` as for
// TreeRefusal) a folder whose content the run takes as it finds it, when a
// user other than root and the running user owns it or anybody else can write
// it; a sticky bit is no excuse here, since a stranger could still add a file.
void RequireOwnFolder(const platform::Folder& folder, const std::string& shown, const std::string& command);

enum class TreeWalk {
    Strict, // refuse a folder on the way that another user can change
    Read,   // only read: other users' folders are entered, their links never followed
};

// Opens the absolute folder `path` from "/", one name at a time. A link on
// the way is followed only when it and every folder of its target belong to
// root or the running user and nobody else can change them; other links
// raise ErrorKind::LinkRefused. With TreeWalk::Strict every folder reached, the last
// one included, must be trusted, else the same refusal names the folder. Missing folders are made with
// mode 0755 (the umask applies) when `create`. An empty handle, errno set,
// when a part is missing or cannot be opened.
platform::UniqueFd OpenOwnedTree(const std::string& path, bool create, const std::string& command,
                                 TreeWalk walk = TreeWalk::Strict);

// OpenOwnedTree without creating, shared: a base folder the administrator
// named. Empty, errno set, on failure.
platform::SharedFolder OpenOwnedFolder(const std::string& path, TreeWalk walk = TreeWalk::Strict,
                                       const std::string& command = {});

// What the program was started as, for refusals: the program's name followed
// by its arguments, quoted where needed.
std::string CommandText(int argc, const char* const* argv);

} // namespace qx::update
