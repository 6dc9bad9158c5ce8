#pragma once
// `WindowTransferObserver` is what a window passes to the exchanges it runs: the window stays
// alive (its pending events are handled while the transfer runs) and the user's Escape or close
// becomes "stop now".
#include "common/ui.h"
#include "net/transport.h"

namespace qx {

class WindowTransferObserver : public net::TransferObserver {
public:
    void Progress(std::int64_t, std::int64_t) override {}
    bool StopRequested() override
    {
        UI().ProcessEvents();
        return stop_;
    }
    void RequestStop() { stop_ = true; }
    void Reset() { stop_ = false; }

private:
    bool stop_ = false;
};

} // namespace qx
