/*
 * Reads and replaces files by path with plain system calls, reporting failure through the result
 * and errno. A read opens the file, checks on the open descriptor that it is a regular one and
 * then loops to the end. A replacement runs in a fixed order: create a hidden file beside the
 * target, write the bytes, sync, close, rename, sync the folder. A step that fails before the
 * rename removes the temporary file, so the target stays as it was.
 */
#include "platform/file_io.h"

#include "platform/unicode.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::platform {

bool UniqueFd::Close()
{
    if (fd_ < 0)
        return true;
    // The number is given up before close reports, since Linux frees it even when close fails; a
    // second close could hit a file opened meanwhile under the same number. EINTR counts as closed
    // for that reason.
    const int r = ::close(std::exchange(fd_, -1));
    return r == 0 || errno == EINTR;
}

void UniqueFd::Reset()
{
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

UniqueFd OpenRegularForRead(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat can
    // reject it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return fd;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return {};
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return {};
    }
    // Reads of a regular file block as usual.
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// A read error midway returns false with the bytes read so far left in `out`.
bool ReadWholeFile(const std::string& path, std::string& out)
{
    out.clear();
    UniqueFd fd = OpenRegularForRead(path);
    if (!fd)
        return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take only a part: if 60 of 100 bytes went out, the next round starts 60
        // further on with 40 left.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string SiblingTempName(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Room for the decoration within the 255 bytes of a name, cut between characters.
    std::size_t keep = 0;
    // `keep` ends at 200 or less; the dots, 16 hex digits and ".tmp" add 22 bytes, so the name has
    // at most 222.
    while (keep < name.size() && keep + Utf8SequenceLength(name, keep) <= 200)
        keep += Utf8SequenceLength(name, keep);
    name.resize(keep);
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<unsigned> counter{0};
        const unsigned long long mix = (static_cast<unsigned long long>(::getpid()) << 32) ^ counter++ ^
                                       static_cast<unsigned long long>(::clock());
        std::memcpy(random, &mix, sizeof random);
    }
    static const char hex[] = "0123456789abcdef";
    std::string tag;
    for (unsigned char b : random) {
        tag += hex[b >> 4];
        tag += hex[b & 15];
    }
    return folder + "." + name + "." + tag + ".tmp";
}

UniqueFd CreateSiblingTemp(const std::string& path, unsigned mode, std::string& temp)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = SiblingTempName(path);
        UniqueFd fd(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
        // Only a taken name is worth another try, with a new random tag; other errors go straight
        // back.
        if (fd || errno != EEXIST)
            return fd;
    }
    return {};
}

bool SyncFolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && (::fsync(fd.Get()) == 0 || errno == EINVAL);
}

bool CommitTemp(UniqueFd& fd, const std::string& temp, const std::string& path)
{
    // The content must be on disk before the name points at it, or a power loss could leave `path`
    // naming an incomplete file. EINVAL means that this kind of file cannot be synced and is let
    // through.
    if ((::fsync(fd.Get()) != 0 && errno != EINVAL) || !fd.Close() || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        fd.Reset();
        ::unlink(temp.c_str());
        errno = err;
        return false;
    }
    SyncFolderOf(path); // the new file is in place; a failed folder sync only weakens durability
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& data, std::string& error)
{
    mode_t mode = 0666;
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed)
        mode = st.st_mode & 07777;
    std::string temp;
    UniqueFd fd = CreateSiblingTemp(path, mode, temp);
    if (!fd) {
        error = std::strerror(errno);
        return false;
    }
    // open applies the umask: 0664 under umask 022 would arrive as 0644. fchmod sets the old bits
    // exactly.
    if (existed)
        ::fchmod(fd.Get(), mode);
    if (!WriteAll(fd.Get(), data.data(), data.size())) {
        error = std::strerror(errno);
        fd.Reset();
        ::unlink(temp.c_str());
        return false;
    }
    if (!CommitTemp(fd, temp, path)) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool LockedByAnother(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return true;
    // On local Linux file systems flock and fcntl locks ignore each other, so both are asked.
    // F_GETLK takes nothing; it sets F_UNLCK when a write lock on the whole file would succeed,
    // and locks of this process do not count.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

} // namespace qx::platform
