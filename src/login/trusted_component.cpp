/*
 * Checks a library file before it is loaded. The folder is opened through `OpenOwnedTree`, the
 * file relative to that folder's descriptor, and type, owner and mode bits are read from the
 * opened file rather than from its path. The first test that fails throws, so a normal return
 * means that they all passed.
 */
#include "login/trusted_component.h"

#include "common/text.h"
#include "common/translation.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/folder.h"
#include "update/site/site_folder.h"
#include "update/site/tree_owner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace qx {

namespace {

std::string Tr(const char* text) { return Translate("Login.MainForm", text); }

} // namespace

void CheckComponent(const std::string& path, const std::string& command)
{
    std::string folder, name;
    update::SplitFolder(path, folder, name);
    auto missing = [&](int err) {
        return Error("The authentication component could not be loaded: " + path + " (" + std::strerror(err) + ")",
                     ErrorKind::Program, err);
    };
    const platform::UniqueFd parent = update::OpenOwnedTree(folder, false, command);
    if (!parent)
        throw missing(errno);
    // O_NOFOLLOW makes a link at the last name fail here, and O_NONBLOCK keeps a FIFO from
    // blocking the open before S_ISREG can refuse it.
    platform::UniqueFd file(::openat(parent.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.Get(), &st) != 0)
        throw missing(errno);
    if (!S_ISREG(st.st_mode))
        throw missing(EINVAL);
    if (!platform::TrustedOwner(st.st_uid))
        throw Error(Format(Tr("The authentication component %s is not loaded: it belongs to %s, who could have "
                              "changed it."),
                           {path, update::UserName(st.st_uid)}),
                    ErrorKind::Refused);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw Error(Format(Tr("The authentication component %s is not loaded: other users can write it."), {path}),
                    ErrorKind::Refused);
}

} // namespace qx
