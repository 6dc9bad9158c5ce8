/*
 * Opens folders from "/" one name at a time and, in a strict walk, refuses those that a user other
 * than root or the running one could change. OpenOwnedTree keeps a handle of the folder reached so
 * far, opens the next name relative to it and judges the result through its own handle, so the
 * folder checked is the folder used. FolderFault finds the fault and TreeRefusal words it, with a
 * command line such as CommandText builds. RequireOwnFolder applies a stricter test to a folder
 * that is already open.
 */
#include "update/site/tree_owner.h"

#include "common/text.h"
#include "update/base/file_steps.h"
#include "update/base/install_texts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace qx::update {

namespace {

// With O_NOFOLLOW a link makes the open fail, so the walk notices it and decides itself whether to
// follow.
constexpr int kTreeFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

} // namespace

std::string UserName(uid_t uid)
{
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // An unknown user is no error for getpwuid_r: it returns 0 and leaves `found` null, so both
    // are tested. The name points into `buf` and is copied into the result before that goes away.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

namespace {

// A name in a command shown for pasting into a shell.
std::string ShellWord(const std::string& word)
{
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "_-./=:,+@%") == std::string::npos)
        return word;
    // Inside single quotes the shell takes everything literally except the quote itself, which is
    // closed, escaped and reopened: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

// The owner is judged first, so a stranger's folder is an Owner fault whatever its mode. For a
// trusted owner, mode 0755 gives None, 0775 gives Writable, and 1777 gives None because of the
// sticky bit.
TreeFault FolderFault(const struct stat& st)
{
    if (!platform::TrustedOwner(st.st_uid))
        return TreeFault::Owner;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return TreeFault::Writable;
    return TreeFault::None;
}

std::string TreeRefusal(const std::string& folder, const struct stat& st, TreeFault fault, const std::string& given)
{
    const std::string command = given.empty() ? std::string(program_invocation_short_name) : given;
    if (fault == TreeFault::Owner) {
        const std::string owner = UserName(st.st_uid);
        return Format(Tr("%s belongs to %s; run it as %s: runuser -u %s -- %s"),
                      {folder, owner, owner, ShellWord(owner), command});
    }
    return Format(Tr("%s can be written by users other than its owner; take their write access away "
                     "(chmod go-w %s) and run %s again"),
                  {folder, ShellWord(folder), command});
}

void RequireOwnFolder(const platform::Folder& folder, const std::string& shown, const std::string& command)
{
    struct stat st {};
    if (::fstat(folder.Get(), &st) != 0)
        throw Error(shown + ": " + std::strerror(errno), ErrorKind::FileSystem, errno);
    // Unlike FolderFault this makes no exception for the sticky bit: a root folder of mode 1777 is
    // Writable here.
    const TreeFault fault = !platform::TrustedOwner(st.st_uid)        ? TreeFault::Owner
                            : (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? TreeFault::Writable
                                                                      : TreeFault::None;
    if (fault != TreeFault::None)
        throw Error(TreeRefusal(shown, st, fault, command), ErrorKind::LinkRefused);
}

platform::SharedFolder OpenOwnedFolder(const std::string& path, TreeWalk walk, const std::string& command)
{
    return platform::Share(platform::Folder(OpenOwnedTree(path, false, command, walk)));
}

platform::UniqueFd OpenOwnedTree(const std::string& path, bool create, const std::string& command, TreeWalk walk)
{
    std::vector<std::string> parts;
    // A relative path has no start that could be checked, so it fails with EINVAL before anything
    // is opened.
    if (path.empty() || path.front() != '/' || !SplitPath(path, parts)) {
        errno = EINVAL;
        return {};
    }
    // False means that the status could not be read, with errno set by fstat. A fault raises an
    // Error in a strict walk and is ignored in a reading one. `tree` is true just for the last
    // folder of the path.
    const auto judge = [&](int fd, const std::string& shown, bool tree) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return false;
        TreeFault fault = FolderFault(st);
        // Above the tree a sticky bit keeps others from swapping our names;
        // in the tree itself it would still let them add folders we then use.
        if (tree && fault == TreeFault::None && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            fault = TreeFault::Writable;
        if (walk == TreeWalk::Strict && fault != TreeFault::None)
            throw Error(TreeRefusal(shown, st, fault, command), ErrorKind::LinkRefused);
        return true;
    };
    platform::Folder fd(platform::UniqueFd(::open("/", kTreeFlags)));
    // For the path "/" there are no parts, so the root folder is itself the tree and gets the
    // stricter test.
    if (!fd || !judge(fd.Get(), "/", parts.empty()))
        return {};
    std::string shown;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const std::string before = shown;
        shown += "/" + part;
        platform::UniqueFd next(::openat(fd.Get(), part.c_str(), kTreeFlags));
        if (!next && errno == ENOENT && create) {
            // EEXIST means that somebody made the name since the open failed. It is then opened
            // and judged like a folder that was there before.
            if (::mkdirat(fd.Get(), part.c_str(), 0755) == 0)
                FileStep();
            else if (errno != EEXIST)
                return {};
            next = platform::UniqueFd(::openat(fd.Get(), part.c_str(), kTreeFlags));
        }
        // A link can fail with either error, and a plain file gives ENOTDIR too, so the entry's
        // own status has to tell them apart.
        if (!next && (errno == ELOOP || errno == ENOTDIR)) {
            // fstatat may overwrite errno, so the reason for the failed open is kept for the
            // caller.
            const int err = errno;
            struct stat st {};
            if (::fstatat(fd.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                // In a folder another user can change, a link is never taken: it
                // may have been swapped in a moment ago.
                struct stat here {};
                if (::fstat(fd.Get(), &here) != 0)
                    return {};
                // This holds in a reading walk too, although judge lets the folder itself pass
                // there.
                if (FolderFault(here) != TreeFault::None)
                    RefuseLink(shown);
                next = OpenTrusted(fd, {part}, false, before).Release();
            } else {
                errno = err;
            }
        }
        // A folder reached through a link is judged here as well, by the handle of its target.
        if (!next || !judge(next.Get(), shown, i + 1 == parts.size()))
            return {};
        // The parent's handle is given up only now, after the next folder has been opened from it
        // and judged.
        fd = platform::Folder(std::move(next));
    }
    return fd.Release();
}

std::string CommandText(int argc, const char* const* argv)
{
    std::string text;
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i] ? argv[i] : "";
        // Only the program loses its folder: "/opt/bin/qx" with the argument "my site" becomes qx
        // 'my site'.
        if (i == 0) {
            const std::size_t slash = word.rfind('/');
            if (slash != std::string::npos)
                word = word.substr(slash + 1);
        }
        text += (i ? " " : "") + ShellWord(word);
    }
    return text;
}

} // namespace qx::update
