/*
 * Implements reading from memory and both directions over a descriptor. Sources fill the whole
 * request unless the data ends, so callers can take a short count as the end. Descriptor reads and
 * writes move the descriptor's own position.
 */
#include "protocol/byte_stream.h"

#include "platform/error.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {

std::size_t StringSource::Read(char* buf, std::size_t n)
{
    // pos_ never passes the end, so the subtraction cannot wrap; at the end take is 0.
    const std::size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
}

// Gives the size of the whole file, wherever the descriptor's position is.
std::int64_t FdSource::Size()
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        throw Error(std::string("Unable to read the file size: ") + std::strerror(errno), ErrorKind::FileSystem, errno);
    return st.st_size;
}

// One read call may deliver less than asked, so it repeats until n bytes are there or the file
// ends.
std::size_t FdSource::Read(char* buf, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd_, buf + got, n - got);
        if (r < 0) {
            // A signal interrupted the call before any data arrived, so it is simply repeated.
            if (errno == EINTR)
                continue;
            throw Error(std::string("Read error: ") + std::strerror(errno), ErrorKind::FileSystem, errno);
        }
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void FdSink::Write(const char* data, std::size_t n)
{
    if (!platform::WriteAll(fd_, data, n))
        throw Error(std::string("Write error: ") + std::strerror(errno), ErrorKind::FileSystem, errno);
}

} // namespace qx
