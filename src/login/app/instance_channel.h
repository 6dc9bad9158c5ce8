#pragma once
#include <QLocalServer>
#include <QString>
#include <functional>
#include <memory>
#include <string>

namespace qx {

// The local socket beside the single-instance lock: the running instance
// listens on it, a second start connects and asks it to raise its window.
QString InstanceSocketPath(const std::string& programFile, const std::string& folder);

// Asks the running instance to come forward; true when it answered.
bool RaiseRunningInstance(const QString& socketPath);

// Listens for later starts and calls `raise` for each.
class InstanceListener {
public:
    InstanceListener(const QString& socketPath, std::function<void()> raise);
    bool Listening() const;

private:
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> raise_;
};

} // namespace qx
