/*
 * Catches one browser redirect on a loopback port and hands it to a waiting caller. The
 * constructor opens the socket and starts a thread running `Serve`, a poll loop over a stop event,
 * the listener and the open connections. Once a connection has delivered a whole request head,
 * `Reply` parses it, stores the first answer with the right state and returns the page to send
 * back. `Wait`, called from another thread, picks that answer up; `mutex_` guards `answer_`, which
 * both threads use. The destructor signals the stop event and joins the thread.
 */
#include "auth/sso/loopback_receiver.h"

#include "auth/sso/redirect_request.h"
#include "platform/error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qx::sso {

namespace {

using Clock = std::chrono::steady_clock;

// `heading` and `text` go into the HTML unescaped, so callers pass fixed wording and nothing taken
// from a request.
std::string Page(const std::string& heading, const std::string& text)
{
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Orvalis sign-in</title></head>"
           "<body style=\"font-family:sans-serif;margin:3em\"><h1>" +
           heading + "</h1><p>" + text + "</p></body></html>";
}

// Content-Length counts the bytes of `body`. Each connection carries a single reply, announced by
// `Connection: close`, so `Serve` does not look for a second request.
std::string Response(int status, const char* reason, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff"
           "\r\nConnection: close\r\n\r\n" +
           body;
}

const std::string& Busy()
{
    static const std::string reply =
        Response(503, "Service Unavailable", Page("Busy", "Too many connections; try again."));
    return reply;
}

// CRYPTO_memcmp takes equally long wherever the first difference lies, so timing does not tell how
// much of a guessed state was right. Sizes are compared first because it reads `a.size()` bytes
// from both.
bool SameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One accepted connection in one of two phases: collecting the head in `in`, or, once `replying`
// is set, sending `out` from offset `sent`. The deadline is fixed at accept and later only pulled
// forward to `now`, which is how `Serve` marks a connection for removal.
struct Connection {
    platform::UniqueFd fd;
    Clock::time_point deadline;
    std::string in, out;
    std::size_t sent = 0;
    bool replying = false;
};

} // namespace

LoopbackReceiver::LoopbackReceiver(std::string state, ReceiverLimits limits) : limits_(limits), state_(std::move(state))
{
    listener_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; `getsockname` below writes the chosen port back
    // into `address`.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (!listener_ || ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.Get(), 64) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw Error(std::string("No local port could be opened to receive the sign-in answer: ") +
                        std::strerror(errno) + ".",
                    ErrorKind::Program);
    port_ = ntohs(address.sin_port);
    wake_ = platform::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_)
        throw Error(std::string("The sign-in answer cannot be received: ") + std::strerror(errno) + ".",
                    ErrorKind::Program);
    // Started last, in the body: `Serve` polls both descriptors, and `thread_` is declared before
    // `mutex_`, `arrived_` and `answer_`, so starting it in the initialiser list would let it run
    // before those exist.
    thread_ = std::thread([this] { Serve(); });
}

LoopbackReceiver::~LoopbackReceiver()
{
    // The event count is never read back, so it stays readable and `poll` reports it even if the
    // thread was busy when it was written. The join must finish before the members are destroyed,
    // since `Serve` uses them until it returns.
    const std::uint64_t one = 1;
    while (::write(wake_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable())
        thread_.join();
}

std::string LoopbackReceiver::RedirectURI() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// Returns a copy and leaves `answer_` in place, so a later call gets the same answer at once;
// nullopt means the slice passed without one. The predicate covers an answer stored before the
// call as well as spurious wake-ups.
std::optional<RedirectAnswer> LoopbackReceiver::Wait(std::chrono::milliseconds slice)
{
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, slice, [this] { return answer_.has_value(); });
    return answer_;
}

// Requests that are not the answer leave `answer_` untouched: `/favicon.ico` gets 404, and
// `/?code=a&state=x` with a foreign state gets 400.
std::string LoopbackReceiver::Reply(std::string_view head)
{
    const auto request = ParseRequestHead(head);
    if (!request)
        return Response(400, "Bad Request", Page("Bad request", "This address only receives the answer of a sign-in."));
    if (request->method != "GET")
        return Response(405, "Method Not Allowed",
                        Page("Not allowed", "This address only receives the answer of a sign-in."));
    std::optional<std::string> code, state, error, description;
    bool repeated = false;
    for (const auto& [key, value] : request->query) {
        std::optional<std::string>* slot = key == "code"                ? &code
                                           : key == "state"             ? &state
                                           : key == "error"             ? &error
                                           : key == "error_description" ? &description
                                                                        : nullptr;
        if (!slot)
            continue;
        // In `?code=a&code=b` the second `code` finds its slot filled and sets `repeated`; without
        // this the last value would silently win.
        repeated = repeated || slot->has_value();
        *slot = value;
    }
    if (request->path != "/" || (!code && !error))
        return Response(404, "Not Found", Page("Not found", "This address only receives the answer of a sign-in."));
    // A second value of the same name makes the answer ambiguous: not this sign-in's.
    if (repeated || !state || !SameText(*state, state_))
        return Response(400, "Bad Request",
                        Page("Not this sign-in", "This answer does not belong to the sign-in that is waiting."));
    bool first = false;
    {
        // Test and store share one lock, so the first matching request wins and a page reload
        // changes nothing. Absent fields are stored as empty strings, so the reader tests for
        // empty, not for presence.
        std::lock_guard lock(mutex_);
        if (!answer_) {
            answer_ = RedirectAnswer{code.value_or(""), *state, error.value_or(""), description.value_or("")};
            first = true;
        }
    }
    arrived_.notify_all();
    if (!first)
        return Response(200, "OK", Page("Already answered", "This sign-in has already received its answer."));
    if (error)
        return Response(200, "OK", Page("Sign-in not completed", "Return to Orvalis: Login to see why."));
    return Response(200, "OK", Page("Answer received", "You can close this window and return to Orvalis: Login."));
}

// `polled[0]` is the stop event, `polled[1]` the listener, and `connections[i]` belongs to
// `polled[i + 2]`. That mapping holds because connections are removed only before `polled` is
// rebuilt and added only after its events are worked through.
void LoopbackReceiver::Serve()
{
    std::vector<Connection> connections;
    std::vector<pollfd> polled;
    for (;;) {
        const auto now = Clock::now();
        // Connections past their deadline are closed, whatever they were doing.
        std::erase_if(connections, [&](const Connection& c) { return c.deadline <= now; });
        polled.clear();
        polled.push_back({wake_.Get(), POLLIN, 0});
        polled.push_back({listener_.Get(), POLLIN, 0});
        auto next = now + std::chrono::hours(1);
        for (const auto& c : connections) {
            polled.push_back({c.fd.Get(), static_cast<short>(c.replying ? POLLOUT : POLLIN), 0});
            next = std::min(next, c.deadline);
        }
        // The cast drops fractions, hence the extra millisecond: with 4.3 ms left `poll` waits 5
        // ms and the deadline has then passed, instead of waking early and spinning. The one-hour
        // cap keeps the value well inside an int.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait));
        if (ready < 0 && errno != EINTR)
            return; // cannot happen with valid descriptors; the sign-in then times out
        if (ready <= 0)
            continue;
        if (polled[0].revents)
            return;
        // Work on the connections first: those accepted below are not in `polled`.
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            const short events = polled[i + 2].revents;
            if (!events)
                continue;
            if (!c.replying) {
                char buffer[2048];
                const ssize_t n = ::recv(c.fd.Get(), buffer, sizeof buffer, 0);
                // Zero means the peer closed before its head was complete. EAGAIN and EINTR only
                // mean that nothing was read this time, so the connection stays.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    c.deadline = now; // gone
                    continue;
                }
                if (n < 0)
                    continue;
                c.in.append(buffer, static_cast<std::size_t>(n));
                // With the default limit a head of 8192 bytes is answered and one of 8193 gets
                // 431, as does an unfinished head once more than 8192 bytes have arrived.
                if (const std::size_t length = RequestHeadLength(c.in); length > 0 && length <= limits_.maxHeadBytes) {
                    c.out = Reply(std::string_view(c.in).substr(0, length));
                    c.replying = true;
                } else if (c.in.size() > limits_.maxHeadBytes) {
                    c.out = Response(431, "Request Header Fields Too Large",
                                     Page("Request too large", "This address only receives the answer of a sign-in."));
                    c.replying = true;
                }
                if (!c.replying)
                    continue;
            }
            // A reply made just above is tried at once, without another `poll`. A partial send
            // only advances `sent`, and the rest follows on POLLOUT. MSG_NOSIGNAL makes writing to
            // a closed peer an error return instead of a SIGPIPE.
            const ssize_t n = ::send(c.fd.Get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n > 0)
                c.sent += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || c.sent == c.out.size()) {
                ::shutdown(c.fd.Get(), SHUT_WR);
                c.deadline = now; // done
            }
        }
        if (polled[1].revents & POLLIN) {
            for (;;) {
                platform::UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                if (!fd)
                    break;
                if (connections.size() >= limits_.maxConnections) {
                    // Busy: said at once, never queued behind the others.
                    const std::string& busy = Busy();
                    [[maybe_unused]] const ssize_t n = ::send(fd.Get(), busy.data(), busy.size(), MSG_NOSIGNAL);
                    ::shutdown(fd.Get(), SHUT_WR);
                    continue;
                }
                connections.push_back(
                    Connection{std::move(fd), Clock::now() + limits_.connectionDeadline, {}, {}, 0, false});
            }
        }
    }
}

} // namespace qx::sso
