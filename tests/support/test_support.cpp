#include "support/test_support.h"

#include "platform/error.h"
#include "platform/file_io.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qx::test {

TempDir::TempDir()
{
    // mkdtemp replaces the six X characters in place, so the string then holds the real folder
    // name.
    std::string base = std::filesystem::temp_directory_path().string() + "/qxtest-XXXXXX";
    if (!::mkdtemp(base.data()))
        throw std::runtime_error("mkdtemp failed");
    ::chmod(base.c_str(), 0755); // reachable by the unprivileged child of RunWithoutPrivileges
    path_ = base + "/";
}

// Uses error codes throughout, so a cleanup failure does not throw out of the destructor. Links
// are not changed, since chmod would alter their targets outside the folder.
TempDir::~TempDir()
{
    std::error_code ec;
    // Make everything removable again (tests take write permission away).
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path)
{
    std::string data;
    if (!platform::ReadWholeFile(path, data))
        throw std::runtime_error("cannot read " + path);
    return data;
}

bool Exists(const std::string& path)
{
    // lstat looks at the link itself, so a link whose target is gone still counts as existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string VectorsDir() { return QX_VECTORS_DIR; }

// Catches Error only; an exception of another type passes through to the test.
std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// The fields keep their defaults when nothing is raised, so check raised before reading the kind:
// General can also be a real error's kind.
Failure FailureOf(const std::function<void()>& f)
{
    Failure r;
    try {
        f();
    } catch (const Error& e) {
        r.raised = true;
        r.kind = e.Kind();
        r.code = e.Code();
        r.winCode = e.WinCode();
        r.text = e.what();
    }
    return r;
}

const char* KindName(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::General: return "General";
    case ErrorKind::Setting: return "Setting";
    case ErrorKind::Input: return "Input";
    case ErrorKind::Network: return "Network";
    case ErrorKind::Tls: return "Tls";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::Http: return "Http";
    case ErrorKind::Host: return "Host";
    case ErrorKind::FileSystem: return "FileSystem";
    case ErrorKind::Format: return "Format";
    case ErrorKind::Refused: return "Refused";
    case ErrorKind::LinkRefused: return "LinkRefused";
    case ErrorKind::Install: return "Install";
    case ErrorKind::Program: return "Program";
    case ErrorKind::Cancelled: return "Cancelled";
    }
    // Reached only by a value outside the listed kinds.
    return "?";
}

// Takes two digits at a time and drops an odd last one: "4142a" gives "AB". stoi throws when a
// pair does not start with a hex digit.
std::string HexDecode(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string HexOf(const std::string& bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    // Unsigned bytes keep the index within 0 to 15; byte 0xE9 gives "e9", where a signed char
    // could index below the table.
    for (unsigned char b : bytes) {
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}

std::vector<std::vector<std::string>> ReadTsv(const std::string& name)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(ReadFile(VectorsDir() + "/" + name));
    std::string line;
    while (std::getline(in, line)) {
        // Only a # in the first column marks a comment; elsewhere it is data.
        if (!line.empty() && line[0] == '#')
            continue;
        if (line.empty())
            continue;
        std::vector<std::string> cols;
        std::size_t pos = 0;
        // Empty cells are kept, so columns hold their positions: a line ending in a tab gets an
        // empty last column.
        for (;;) {
            const auto tab = line.find('\t', pos);
            cols.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
            if (tab == std::string::npos)
                break;
            pos = tab + 1;
        }
        rows.push_back(std::move(cols));
    }
    return rows;
}

void FakeUserInterface::ShowMessageBox(MessageBoxType type, const std::string& title, const std::string& text,
                                       MessageButtons buttons)
{
    boxes.push_back({type, title, text, buttons});
}

// Records the question in boxes, in order with the plain messages, then takes the next scripted
// answer. When the script runs out it answers Abort, so a caller that retries on request is not
// kept looping.
AbortRetryIgnore FakeUserInterface::AskAbortRetryIgnore(const std::string& title, const std::string& text)
{
    boxes.push_back({MessageBoxType::Error, title, text, MessageButtons::Abort});
    if (answers.empty())
        return AbortRetryIgnore::Abort;
    const auto a = answers.front();
    answers.erase(answers.begin());
    return a;
}

void FakeUserInterface::ProcessEvents()
{
    ++eventsProcessed;
    if (onProcessEvents)
        onProcessEvents();
}

// Moves the wall time and the tick count together without waiting: SleepMs(250) on a new clock
// leaves ticks at 1250.
void FakeClock::SleepMs(int ms)
{
    if (ms <= 0)
        return;
    sleptMs += ms;
    ticks += static_cast<std::uint32_t>(ms);
    now += std::chrono::milliseconds(ms);
}

// Ownership of the fake passes to the program, so the raw pointer is valid only while the fake
// stays installed. The replaced interface is kept in old for the destructor.
ScopedUI::ScopedUI()
{
    auto f = std::make_unique<FakeUserInterface>();
    fake = f.get();
    old = ReplaceUserInterface(std::move(f));
}
ScopedUI::~ScopedUI() { ReplaceUserInterface(std::move(old)); }

ScopedClock::ScopedClock()
{
    auto f = std::make_unique<FakeClock>();
    fake = f.get();
    old = platform::ReplaceClock(std::move(f));
}
ScopedClock::~ScopedClock() { platform::ReplaceClock(std::move(old)); }

// The check may run in a forked child, so only its result comes back: variables it changes and
// test failures it records there do not reach the parent.
bool RunWithoutPrivileges(const std::function<bool()>& check)
{
    if (::geteuid() != 0)
        return check();
    const pid_t child = ::fork();
    if (child == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        const uid_t uid = nobody ? nobody->pw_uid : 65534;
        const gid_t gid = nobody ? nobody->pw_gid : 65534;
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. Exit code 2 makes the caller see false.
        if (::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ScopedTimeZone::ScopedTimeZone(const char* tz)
{
    const char* old = std::getenv("TZ");
    // Tells an unset TZ from an empty one, which the destructor must restore differently.
    had_ = old != nullptr;
    old_ = old ? old : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (had_)
        ::setenv("TZ", old_.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values)
{
    for (const auto& [name, value] : values)
        Set(name, value);
}

// Saves a variable's value only the first time its name is seen. Setting A to 1 and then to 2
// therefore still restores what A held before the 1.
void ScopedEnv::Set(const char* name, const char* value)
{
    bool known = false;
    for (const auto& s : saved_)
        known = known || s.first == name;
    if (!known) {
        const char* old = std::getenv(name);
        // Copied before setenv runs, since that call may invalidate the pointer from getenv. An
        // empty optional means the variable was not set.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

void ScopedEnv::Restore()
{
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
    // Makes a second call, such as the destructor's, do nothing, and lets the object be used
    // again.
    saved_.clear();
}

// Binds with port 0, so the system picks a free port, reads the number back and closes the socket
// without ever listening.
int ClosedPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Reads the first certificate in the file. The hash is padded to eight hex digits: 0x1a2b gives
// "00001a2b.0".
std::string HashedCertificateName(const std::string& caFile)
{
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(caFile.c_str(), "r"), std::fclose);
    if (!f)
        return {};
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert)
        return {};
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    return name;
}

} // namespace qx::test

// Lives in the namespace of ErrorKind because GoogleTest finds PrintTo by argument-dependent
// lookup.
void qx::PrintTo(ErrorKind kind, std::ostream* os) { *os << test::KindName(kind); }
