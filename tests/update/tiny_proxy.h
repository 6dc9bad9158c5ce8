#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx::test {

// A proxy on 127.0.0.1 for the download tests: an HTTP proxy that tunnels
// with CONNECT, or a SOCKS5 proxy, optionally asking for a user and password.
// It only ever connects to loopback addresses.
class TinyProxy {
public:
    enum class Kind { Http, Socks5 };
    // `digest`: an HTTP proxy that asks for Digest instead of Basic.
    TinyProxy(Kind kind, std::string user, std::string password, bool digest = false);
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    int Port() const { return port_; }
    // "host:port" of every tunnel opened, in order.
    std::vector<std::string> Tunnels() const;
    // Proxy-Authorization headers (HTTP) or "user:password" (SOCKS5) received.
    std::vector<std::string> Credentials() const;

private:
    void Accept();
    void Serve(int client);
    bool HttpHandshake(int client, std::string& target);
    bool SocksHandshake(int client, std::string& target);
    static void Relay(int a, int b);

    Kind kind_;
    std::string user_, password_;
    bool digest_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> sockets_;
    std::vector<std::string> tunnels_, credentials_;
};

} // namespace qx::test
