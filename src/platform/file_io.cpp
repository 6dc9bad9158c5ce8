#include "platform/file_io.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::platform {

bool UniqueFd::Close()
{
    if (fd_ < 0)
        return true;
    const int r = ::close(std::exchange(fd_, -1));
    return r == 0 || errno == EINTR;
}

void UniqueFd::Reset()
{
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

bool ReadWholeFile(const std::string& path, std::string& out)
{
    out.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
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
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string SiblingTempName(const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

bool WriteFileAtomically(const std::string& path, const std::string& data, std::string& error)
{
    mode_t mode = 0666;
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    if (existed)
        mode = st.st_mode & 07777;
    const std::string temp = SiblingTempName(path);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
        error = std::strerror(errno);
        return false;
    }
    if (existed)
        ::fchmod(fd.Get(), mode);
    if (!WriteAll(fd.Get(), data.data(), data.size()) || !fd.Close() || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        fd.Reset();
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace qx::platform
