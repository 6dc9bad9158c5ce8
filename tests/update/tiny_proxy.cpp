/*
 * Runs a small proxy inside the test process: one thread accepts clients, and each client gets a
 * worker thread of its own. The worker does the CONNECT or SOCKS5 handshake, which yields a
 * "host:port" target, connects to it, answers the client and copies bytes both ways until a side
 * ends or nothing moves for 30 seconds. One mutex guards the lists that the threads and the test
 * share. Workers only shut their sockets down; the destructor closes them after joining all
 * threads, so no listed descriptor number can be reused while somebody may still act on it.
 */
#include "tiny_proxy.h"

#include "protocol/base64.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qx::test {

namespace {

// recv may deliver less than asked, hence the loop. False means the peer closed or failed, with
// the buffer perhaps partly filled. For n = 0 it returns true without reading, which lets an empty
// user name or password through the SOCKS5 handshake.
bool ReadExact(int fd, void* buffer, std::size_t n)
{
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end
        // the whole test program.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Loopback only: the tests must never reach another address.
int ConnectLoopback(const std::string& host, int port)
{
    if (host != "127.0.0.1" && host != "localhost")
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Both accepted names lead to this fixed address, without any name lookup.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TinyProxy::TinyProxy(Kind kind, std::string user, std::string password, bool digest)
    : kind_(kind), user_(std::move(user)), password_(std::move(password)), digest_(digest)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    // The port was left at 0 for bind, so the system chose a free one; it is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body, not in the initializer list: acceptor_ is declared before mutex_ and
    // the lists, and the thread uses them at once.
    acceptor_ = std::thread([this] { Accept(); });
}

TinyProxy::~TinyProxy()
{
    // The flag goes up before the shutdown wakes accept4, so Accept leaves its loop. Once it is
    // joined, no further client or worker can be added.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
        // Shutting the sockets down wakes workers blocked in recv or poll. The lock must be
        // released before the joins, because a worker may need it to finish. A worker that adds
        // its upstream socket after this loop still ends: its client is already shut down, so
        // sending the reply fails.
        std::lock_guard lock(mutex_);
        for (int s : sockets_)
            ::shutdown(s, SHUT_RDWR);
    }
    for (auto& t : workers_)
        t.join();
    for (int s : sockets_)
        ::close(s);
}

std::vector<std::string> TinyProxy::Tunnels() const
{
    std::lock_guard lock(mutex_);
    return tunnels_;
}

std::vector<std::string> TinyProxy::Credentials() const
{
    std::lock_guard lock(mutex_);
    return credentials_;
}

void TinyProxy::Accept()
{
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 || stopping_) {
            // This client is not in sockets_ yet, so the destructor would not close it.
            if (client >= 0)
                ::close(client);
            return;
        }
        std::lock_guard lock(mutex_);
        sockets_.push_back(client);
        workers_.emplace_back([this, client] { Serve(client); });
    }
}

void TinyProxy::Serve(int client)
{
    std::string target;
    const bool ok = kind_ == Kind::Http ? HttpHandshake(client, target) : SocksHandshake(client, target);
    if (ok) {
        const auto colon = target.rfind(':');
        const int upstream = ConnectLoopback(target.substr(0, colon), std::stoi(target.substr(colon + 1)));
        if (upstream >= 0) {
            {
                std::lock_guard lock(mutex_);
                // Recorded before the client gets its reply, so a client that sees its tunnel open
                // will also find it in Tunnels(). A target that could not be reached is not
                // listed, and its client is cut off without a reply.
                tunnels_.push_back(target);
                sockets_.push_back(upstream);
            }
            // The SOCKS5 reply contains zero bytes, so its length of 10 is given explicitly;
            // otherwise the string would end after "\x05\x00"'s first byte.
            const std::string reply = kind_ == Kind::Http ? std::string("HTTP/1.1 200 Connection established\r\n\r\n")
                                                          : std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
            if (WriteAll(client, reply))
                Relay(client, upstream);
            ::shutdown(upstream, SHUT_RDWR);
        }
    }
    ::shutdown(client, SHUT_RDWR);
}

bool TinyProxy::HttpHandshake(int client, std::string& target)
{
    // A client that is asked for credentials sends its next CONNECT on the same connection, so
    // each round reads one complete request head.
    for (;;) {
        std::string head;
        char c;
        // Read byte by byte up to the blank line, because anything taken beyond it would be lost
        // to the tunnel.
        while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
            if (::recv(client, &c, 1, 0) != 1)
                return false;
            head += c;
        }
        if (head.rfind("CONNECT ", 0) != 0)
            return false;
        target = head.substr(8, head.find(' ', 8) - 8);
        std::string auth;
        const auto pos = head.find("Proxy-Authorization: ");
        // 21 is the length of "Proxy-Authorization: ", which is matched with exactly this case.
        if (pos != std::string::npos)
            auth = head.substr(pos + 21, head.find("\r\n", pos) - pos - 21);
        if (!auth.empty()) {
            std::lock_guard lock(mutex_);
            credentials_.push_back(auth);
        }
        bool accepted = user_.empty();
        if (!accepted && !digest_)
            accepted = auth == "Basic " + StrToBase64(user_ + ":" + password_);
        // Digest is judged by its scheme and user name alone; the response value is not computed,
        // so password_ plays no part.
        if (!accepted && digest_)
            accepted = auth.rfind("Digest ", 0) == 0 && auth.find("username=\"" + user_ + "\"") != std::string::npos;
        if (accepted)
            return true;
        const std::string challenge =
            digest_ ? "Digest realm=\"tiny\", nonce=\"d41d8cd98f00b204\", qop=\"auth\"" : "Basic realm=\"tiny\"";
        // Content-Length: 0 tells the client that the reply is complete and the connection can
        // carry its next attempt.
        if (!WriteAll(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + challenge +
                                  "\r\nContent-Length: 0\r\n\r\n"))
            return false;
    }
}

bool TinyProxy::SocksHandshake(int client, std::string& target)
{
    unsigned char greeting[2];
    if (!ReadExact(client, greeting, 2) || greeting[0] != 5)
        return false;
    std::string methods(greeting[1], '\0');
    if (!ReadExact(client, methods.data(), methods.size()))
        return false;
    // SOCKS5 method 0 is no authentication, 2 is user name and password. If the client does not
    // offer the wanted one, it gets 0xff, meaning none is acceptable.
    const char wanted = user_.empty() ? 0 : 2;
    if (methods.find(wanted) == std::string::npos) {
        WriteAll(client, std::string("\x05\xff", 2));
        return false;
    }
    WriteAll(client, std::string("\x05", 1) + wanted);
    if (wanted == 2) {
        unsigned char ver, len;
        if (!ReadExact(client, &ver, 1) || !ReadExact(client, &len, 1))
            return false;
        std::string user(len, '\0');
        if (!ReadExact(client, user.data(), len) || !ReadExact(client, &len, 1))
            return false;
        std::string pass(len, '\0');
        if (!ReadExact(client, pass.data(), len))
            return false;
        {
            std::lock_guard lock(mutex_);
            // Noted before the check, so refused pairs are listed as well.
            credentials_.push_back(user + ":" + pass);
        }
        const bool ok = user == user_ && pass == password_;
        WriteAll(client, std::string("\x01", 1) + (ok ? '\0' : '\x01'));
        if (!ok)
            return false;
    }
    unsigned char request[4];
    // The four bytes are version, command, a reserved byte and address type. Only command 1,
    // CONNECT, is served, with type 1 (IPv4) or 3 (a name after its length byte).
    if (!ReadExact(client, request, 4) || request[1] != 1)
        return false;
    std::string host;
    if (request[3] == 1) {
        unsigned char ip[4];
        if (!ReadExact(client, ip, 4))
            return false;
        host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
               std::to_string(ip[3]);
    } else if (request[3] == 3) {
        unsigned char len;
        if (!ReadExact(client, &len, 1))
            return false;
        host.resize(len);
        if (!ReadExact(client, host.data(), len))
            return false;
    } else {
        return false;
    }
    unsigned char port[2];
    if (!ReadExact(client, port, 2))
        return false;
    // The port comes high byte first: 0x1f 0x90 gives 31 * 256 + 144 = 8080.
    target = host + ":" + std::to_string(port[0] << 8 | port[1]);
    return true;
}

void TinyProxy::Relay(int a, int b)
{
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
        if (::poll(fds, 2, 30000) <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read as well, so that recv reports the end. The end of one
            // direction ends the relay for both.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || !WriteAll(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n))))
                    return;
            }
        }
    }
}

} // namespace qx::test
