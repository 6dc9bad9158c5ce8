/*
 * Carries a signal from its handler to the Qt event loop through a socket pair. The handler only
 * writes a byte; the notifier then calls the close function, where ordinary code may run.
 */
#include "login/app/close_on_signal.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qx {

namespace {

int gSignalFds[2] = {-1, -1};

void OnSignal(int)
{
    const char c = 1;
    (void)!::write(gSignalFds[0], &c, 1); // async-signal-safe; the loop does the rest
}

} // namespace

CloseOnSignal::CloseOnSignal(std::function<void()> close) : close_(std::move(close))
{
    // Non-blocking ends keep the handler from waiting on a full buffer and let the drain loop
    // below finish.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalFds) != 0)
        return; // without it the signals keep their default action
    notifier_ = std::make_unique<QSocketNotifier>(gSignalFds[1], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
        char buf[16];
        // Signals that arrived together are drained together and lead to one close call.
        while (::read(gSignalFds[1], buf, sizeof buf) > 0) {
        }
        close_();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(sig, &sa, nullptr);
}

CloseOnSignal::~CloseOnSignal()
{
    if (gSignalFds[0] < 0)
        return;
    // The handlers go first, so that none can write to a descriptor that is already closed.
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ::signal(sig, SIG_DFL);
    notifier_.reset();
    ::close(gSignalFds[0]);
    ::close(gSignalFds[1]);
    gSignalFds[0] = gSignalFds[1] = -1;
}

} // namespace qx
