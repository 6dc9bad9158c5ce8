#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace qx::sso {

// The answer the identity provider sends through the browser to the redirect address.
struct RedirectAnswer {
    std::string code, state, error, errorDescription;
};

// The native-app redirect target: plain HTTP on 127.0.0.1 with a free port,
// served on threads of its own until destroyed. The first request that
// carries "code" or "error" with this sign-in's state is the answer; later
// ones are told it is taken. Anything on the machine, or a web page, can reach
// the port: a request with another state is turned away and the wait goes on.
class LoopbackReceiver {
public:
    explicit LoopbackReceiver(std::string state); // throws qx::Error when no port can be opened
    ~LoopbackReceiver();
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    // "http://127.0.0.1:<port>/"
    std::string RedirectURI() const;
    // Waits at most `slice` for the answer.
    std::optional<RedirectAnswer> Wait(std::chrono::milliseconds slice);

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string state_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<RedirectAnswer> answer_;
    bool taken_ = false;
};

} // namespace qx::sso
