#pragma once
// A second start raises the running instance through a local socket beside the single-instance
// lock: `InstanceListener` listens in the running instance, `RaiseRunningInstance` asks it to
// come forward. Only this user may connect. Plain Unix sockets: Qt's network module would cost
// start-up time.
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace qx {

// The socket's path in `folder`, named as the lock file is.
std::string InstanceSocketPath(const std::string& programFile, const std::string& folder);

// Asks the running instance to come forward; true when it answered.
bool RaiseRunningInstance(const std::string& socketPath);

// Listens for later starts and calls `raise` for each, on the event loop.
class InstanceListener {
public:
    InstanceListener(const std::string& socketPath, std::function<void()> raise);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;
    bool Listening() const { return fd_ >= 0; }

private:
    void Accept();

    std::string path_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void()> raise_;
};

} // namespace qx
