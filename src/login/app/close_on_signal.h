#pragma once
// `CloseOnSignal` turns SIGTERM, SIGHUP and SIGINT (logout, shutdown, Ctrl+C) into a normal close
// of the window on the user-interface thread, so that the settings are saved and a running
// exchange is interrupted first. One instance per program.
#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace qx {

class CloseOnSignal {
public:
    explicit CloseOnSignal(std::function<void()> close);
    ~CloseOnSignal();
    CloseOnSignal(const CloseOnSignal&) = delete;
    CloseOnSignal& operator=(const CloseOnSignal&) = delete;

private:
    std::function<void()> close_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace qx
