/*
 * Lets a later start bring the running instance's window forward over a Unix stream socket. The
 * later start connects, sends a line and waits for an answer; the listener's notifier runs Accept
 * on the event loop, which calls raise_ and then replies. Failures to set up the socket are not
 * thrown: the caller sees false, or a listener whose Listening() is false.
 */
#include "login/app/instance_channel.h"
#include "platform/instance_lock.h"

#include <QSocketNotifier>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qx {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL; on Linux, where the field has 108 bytes, 107 is
    // the longest accepted.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

std::string InstanceSocketPath(const std::string& programFile, const std::string& folder)
{
    return platform::InstanceFilePath(programFile, folder, ".sock"); // named as the lock is
}

bool RaiseRunningInstance(const std::string& socketPath)
{
    sockaddr_un addr;
    if (!MakeAddress(socketPath, addr))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool answered = false;
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, "raise\n", 6, MSG_NOSIGNAL) == 6) {
        // The first instance answers once it raised its window.
        pollfd p{fd, POLLIN, 0};
        char c;
        // A peer that closes without answering also makes the socket readable, but recv then
        // returns 0 and the result is false.
        answered = ::poll(&p, 1, 2000) == 1 && ::recv(fd, &c, 1, 0) == 1;
    }
    ::close(fd);
    return answered;
}

InstanceListener::InstanceListener(const std::string& socketPath, std::function<void()> raise)
    : path_(socketPath), raise_(std::move(raise))
{
    sockaddr_un addr;
    if (!MakeAddress(path_, addr))
        return;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return;
    // A socket left by a crashed instance; we hold the lock, so it is stale.
    ::unlink(path_.c_str());
    // The umask applies to the whole process, so it is restored directly after bind has created
    // the socket file.
    const mode_t old = ::umask(0077); // only this user may connect
    const bool bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::listen(fd_, 4) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Accept(); });
}

InstanceListener::~InstanceListener()
{
    // The notifier must stop watching the descriptor before it is closed.
    notifier_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

void InstanceListener::Accept()
{
    for (;;) {
        // The listening socket is non-blocking, so the loop ends once no connection is waiting.
        // The accepted one does block, hence the poll before recv: a silent client holds up the
        // event loop for at most half a second.
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        // The request is one short line; whatever it says, come forward.
        pollfd p{client, POLLIN, 0};
        char buf[16];
        if (::poll(&p, 1, 500) == 1)
            (void)!::recv(client, buf, sizeof buf, 0);
        // Raising comes before the reply, because the other side takes the reply as proof that it
        // happened.
        raise_();
        (void)!::send(client, "ok\n", 3, MSG_NOSIGNAL);
        ::close(client);
    }
}

} // namespace qx
