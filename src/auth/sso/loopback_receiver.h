#pragma once
// `LoopbackReceiver`: the sign-in's redirect target, plain HTTP on 127.0.0.1 served by a thread
// of its own. It takes the identity provider's answer (`RedirectAnswer`) only with this
// sign-in's state and bounds every connection (`ReceiverLimits`), since anything on the machine
// can reach the port. Throws qx::Error when no port can be opened.
#include "platform/file_io.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qx::sso {

// The answer the identity provider sends through the browser to the redirect address.
struct RedirectAnswer {
    std::string code, state, error, errorDescription;
};

// How much the listener gives each connection.
struct ReceiverLimits {
    // From accepting a connection to having sent its reply: a connection that
    // has not sent its whole request head by then is closed.
    std::chrono::milliseconds connectionDeadline{5000};
    // Connections served at once; one more is told 503 and closed, never queued.
    std::size_t maxConnections = 32;
    // A longer request head is refused.
    std::size_t maxHeadBytes = 8192;
};

// The native-app redirect target: plain HTTP on 127.0.0.1 with a free port,
// served by one thread of its own until destroyed. Connections are
// multiplexed, so a slow or stalled one never delays another. The first
// request that carries "code" or "error" with this sign-in's state is the
// answer; later ones are told it is taken. Anything on the machine, or a web
// page, can reach the port: a request with another state is turned away and
// the wait goes on.
class LoopbackReceiver {
public:
    // Throws qx::Error when no port can be opened.
    explicit LoopbackReceiver(std::string state, ReceiverLimits limits = {});
    ~LoopbackReceiver();
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    // "http://127.0.0.1:<port>/"
    std::string RedirectURI() const;
    // Waits at most `slice` for the answer.
    std::optional<RedirectAnswer> Wait(std::chrono::milliseconds slice);

private:
    void Serve();
    // The reply to one complete request head; takes the answer when it is one.
    std::string Reply(std::string_view head);

    ReceiverLimits limits_;
    std::string state_;
    platform::UniqueFd listener_;
    platform::UniqueFd wake_; // eventfd: tells the thread to stop
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<RedirectAnswer> answer_;
};

} // namespace qx::sso
