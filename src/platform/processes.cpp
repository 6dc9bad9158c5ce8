/*
 * Finds processes in a proc tree by program file or by name, ends them, and starts programs
 * detached from this one. The finders share FindProcesses and differ only in the test they hand
 * it. The killers take the ids found, hold each process by a pidfd, check it again and pass the
 * held ones to EndHeld. Starting goes through StartDetachedFile, which forks twice and learns over
 * a close-on-exec pipe whether the exec worked.
 */
#include "platform/processes.h"

#include "platform/file_io.h"
#include "platform/folder.h"
#include "platform/unicode.h"
#include "platform/win_error.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// execveat needs the environment as an argument, whereas execv uses it by itself.
extern char** environ;

namespace qx::platform {

bool IsRoot() { return ::geteuid() == 0; }

namespace {

// A replaced executable shows as "<path> (deleted)".
std::string WithoutDeleted(std::string path)
{
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::string BaseName(const std::string& exe)
{
    const std::string path = WithoutDeleted(exe);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExecutableName(const std::string& procDir)
{
    char buf[4096];
    const ssize_t n = ::readlink((procDir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0)
        return BaseName(std::string(buf, static_cast<std::size_t>(n)));
    // Without access to the link, the first argument names the program.
    std::ifstream cmdline(procDir + "/cmdline", std::ios::binary);
    // Arguments in cmdline are separated by NUL bytes, so this reads just the first. An empty
    // cmdline gives an empty name.
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    return BaseName(argv0);
}

// Declared ahead because both kill functions call it before its definition.
int EndHeld(const std::vector<UniqueFd>& held);

// A pidfd stands for the process itself, not its number, so a later signal cannot reach a new
// process that was given the same id. On failure the result is -1.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool PidfdSignal(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// Being root is not enough to reach other users' processes; the caller must also ask for
// Privileged.
bool Owned(const struct stat& st, ProcessOwners owners)
{
    return (owners == ProcessOwners::Privileged && IsRoot()) || st.st_uid == ::getuid();
}

// A pidfd for `pid` when the live process behind it is ours and still carries
// `wanted` as its name. The name is read after the pidfd is taken: if the id
// was reused before that, the name read is the new process's, and if it is
// reused after, the pidfd still holds the old process (or none).
UniqueFd Hold(pid_t pid, const std::string& wanted, ProcessOwners owners)
{
    UniqueFd pidfd(PidfdOpen(pid));
    if (!pidfd)
        return {};
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st {};
    // `wanted` must already be in upper case, as KillProcessesByName passes it.
    if (::stat(dir.c_str(), &st) != 0 || !Owned(st, owners) || Utf8Upper(ExecutableName(dir)) != wanted)
        return {};
    return pidfd;
}

// Whether the process of `procDir` runs the program file `real` (a real path)
// or the file with identity `file`: its executable link, less the " (deleted)"
// that a replaced file shows, or the inode it still holds.
bool RunsFile(const std::string& procDir, const std::string& real, const struct stat& file)
{
    char buf[4096];
    const ssize_t n = ::readlink((procDir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return false; // never guessed from a name the process gives itself
    const std::string exe = WithoutDeleted(std::string(buf, static_cast<std::size_t>(n)));
    // The path finds a process whose file was replaced while it ran: its link reads "/opt/app
    // (deleted)", which still matches "/opt/app" though the inode differs. The inode test below
    // finds the same file under another path.
    if (!real.empty() && exe == real)
        return true;
    struct stat st {};
    // stat follows the link to the file in use. Device and inode are compared together, since
    // inode numbers are unique only within one file system.
    return ::stat((procDir + "/exe").c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

struct ProgramFile {
    std::string real;
    struct stat st {};
    bool valid = false;
};

ProgramFile Identify(const std::string& program)
{
    ProgramFile f;
    char buf[PATH_MAX];
    if (::realpath(program.c_str(), buf))
        f.real = buf;
    f.valid = ::stat(program.c_str(), &f.st) == 0 && S_ISREG(f.st.st_mode);
    // With `real` empty, RunsFile skips its path test, so something that is not a regular file
    // cannot match by path.
    if (!f.valid)
        f.real.clear();
    return f;
}

} // namespace

// The result is a snapshot: a process may end and its id be reused before the caller acts, which
// is why the killers check again. `matches` runs last, only for processes that passed the owner
// test.
std::vector<pid_t> FindProcesses(const std::string& procRoot, ProcessOwners owners,
                                 const std::function<bool(const std::string& procDir)>& matches)
{
    std::vector<pid_t> found;
    const uid_t uid = ::getuid();
    const bool root = IsRoot() && owners == ProcessOwners::Privileged;
    const pid_t self = ::getpid();
    for (const auto& entry : Folder::OpenPath(procRoot).List()) {
        // Process folders have purely numeric names; other entries of the tree are passed over.
        if (entry.kind != EntryKind::Folder || entry.name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(entry.name.c_str()));
        // This process is left out, so that ending programs by its own name does not end the
        // caller.
        if (pid == self)
            continue;
        const std::string dir = procRoot + "/" + entry.name;
        struct stat st {};
        // A process that ended after the listing fails the stat and is skipped.
        if (::stat(dir.c_str(), &st) != 0 || (!root && st.st_uid != uid))
            continue;
        if (matches(dir))
            found.push_back(pid);
    }
    return found;
}

std::vector<pid_t> FindProcessesByExecutable(const std::string& program, const std::string& procRoot,
                                             ProcessOwners owners)
{
    const ProgramFile file = Identify(program);
    if (!file.valid)
        return {};
    return FindProcesses(procRoot, owners, [&](const std::string& dir) { return RunsFile(dir, file.real, file.st); });
}

// Returns how many processes accepted SIGTERM, which is 0 when `program` is not a regular file.
int KillProcessesByExecutable(const std::string& program, const std::string& procRoot, ProcessOwners owners)
{
    const ProgramFile file = Identify(program);
    std::vector<UniqueFd> held;
    for (pid_t pid : FindProcessesByExecutable(program, procRoot, owners)) {
        // Checked again through the live /proc once the process is held.
        UniqueFd pidfd(PidfdOpen(pid));
        const std::string dir = "/proc/" + std::to_string(pid);
        struct stat st {};
        if (pidfd && ::stat(dir.c_str(), &st) == 0 && Owned(st, owners) && RunsFile(dir, file.real, file.st))
            held.push_back(std::move(pidfd));
    }
    return EndHeld(held);
}

std::vector<pid_t> FindProcessesByName(const std::string& name, const std::string& procRoot, ProcessOwners owners)
{
    const std::string wanted = Utf8Upper(name);
    return FindProcesses(procRoot, owners,
                         [&](const std::string& dir) { return Utf8Upper(ExecutableName(dir)) == wanted; });
}

int KillProcessesByName(const std::string& name, const std::string& procRoot, ProcessOwners owners)
{
    const std::string wanted = Utf8Upper(name);
    std::vector<UniqueFd> held;
    for (pid_t pid : FindProcessesByName(name, procRoot, owners))
        if (UniqueFd fd = Hold(pid, wanted, owners))
            held.push_back(std::move(fd));
    return EndHeld(held);
}

namespace {

// Sends SIGTERM to all before waiting, so they share one limit of two seconds, then SIGKILL to
// those left. The count covers processes that could be signalled, not those that obeyed. `held`
// must outlive the call, as `waiting` copies only the descriptor numbers.
int EndHeld(const std::vector<UniqueFd>& held)
{
    int signalled = 0;
    std::vector<pollfd> waiting;
    for (const auto& fd : held)
        if (PidfdSignal(fd.Get(), SIGTERM)) {
            ++signalled;
            waiting.push_back({fd.Get(), POLLIN, 0});
        }
    // A pidfd becomes readable when its process ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!waiting.empty()) {
        // Worked out anew each round, so that one process ending does not restart the limit: after
        // 500 ms the next poll waits at most 1500.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        const int r = ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            break;
        // What remains in the list has reported nothing yet; only those entries get SIGKILL.
        std::erase_if(waiting, [](const pollfd& p) { return p.revents != 0; });
    }
    for (const auto& p : waiting)
        PidfdSignal(p.fd, SIGKILL);
    return signalled;
}

} // namespace

// Follows the Windows C runtime's quoting: blanks separate arguments outside quotes, and a
// backslash is special only before a quote. A pair of quotes alone gives one empty argument, and
// an unclosed quote runs to the end of the text.
std::vector<std::string> SplitCommandLine(const std::string& text)
{
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = text.size();
    for (;;) {
        while (i < n && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i >= n)
            break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            const char c = text[i];
            if (!quoted && (c == ' ' || c == '\t'))
                break;
            if (c == '\\') {
                std::size_t slashes = 0;
                while (i < n && text[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                // Before a quote, each pair of backslashes becomes one. With two, the quote is
                // left for the next pass and opens or closes quoting; with three, the result is
                // one backslash and a literal quote. Elsewhere they stay, so C:\dir\x is
                // unchanged.
                if (i < n && text[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < n && text[i + 1] == '"') { // "" inside quotes is one quote
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

int StartDetached(const std::string& program, const std::string& parameters, const std::string& folder)
{
    return StartDetachedFile(-1, program, parameters, folder);
}

// With programFd at 0 or above that open file is run, and `program` serves as argv[0] and in
// working out the error code; with -1 `program` is run by path. The caller's descriptor stays
// open, since the closing happens in the child.
int StartDetachedFile(int programFd, const std::string& program, const std::string& parameters,
                      const std::string& folder)
{
    std::vector<std::string> args{program};
    for (auto& a : SplitCommandLine(parameters))
        args.push_back(std::move(a));
    // Pointers into `args`, taken once it is complete, because a growing vector moves its strings.
    // Building this before the fork spares the child any allocation.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // A successful exec closes the write end and the parent reads end of file; a failure sends
    // errno through it first.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return kNotEnoughMemory;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return kNotEnoughMemory;
    }
    if (child == 0) {
        // First child: new session, then a grandchild that outlives us.
        ::close(pipefd[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        // Both the first child and a failed fork come here. The first child exits at once, so the
        // grandchild is adopted by another process and the caller has no long-running child to
        // reap.
        if (grandchild != 0) {
            if (grandchild < 0) {
                const int err = errno;
                (void)!::write(pipefd[1], &err, sizeof err);
            }
            ::_exit(0);
        }
        // Done before the exec, so a relative `program` run by path is looked up from `folder`.
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
            const int err = errno;
            (void)!::write(pipefd[1], &err, sizeof err);
            ::_exit(127);
        }
        // Nothing of ours (sockets, locks, files) may live on in the client;
        // the error pipe and the program's own handle close themselves on exec.
        int keep[2] = {pipefd[1], programFd};
        if (keep[1] >= 0 && keep[1] < keep[0])
            std::swap(keep[0], keep[1]);
        // With `keep` in rising order the gaps around the two descriptors are closed. For 5 and 7
        // that is 3 to 4, then 6, then 8 and up.
        unsigned from = 3;
        for (const int k : keep) {
            if (k < 0 || static_cast<unsigned>(k) < from)
                continue;
            if (static_cast<unsigned>(k) > from)
                ::close_range(from, static_cast<unsigned>(k - 1), 0);
            from = static_cast<unsigned>(k) + 1;
        }
        ::close_range(from, ~0U, 0);
        // Only standard input is replaced; output and errors still go where this process sends
        // them.
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            // If standard input was closed, open may have returned 0 itself, and closing that
            // would undo the redirection.
            if (devnull > 2)
                ::close(devnull);
        }
        if (programFd >= 0) {
            // The very file that was checked, never its name again.
            ::fcntl(programFd, F_SETFD, FD_CLOEXEC);
            ::syscall(SYS_execveat, programFd, "", argv.data(), environ, AT_EMPTY_PATH);
            // exec returns only on failure. ENOENT is what a script gives when its handle would
            // close on exec; other errors are reported without a second try.
            if (errno == ENOENT) {
                // A script: its interpreter opens it through /dev/fd, which
                // needs the handle to stay open across the exec.
                ::fcntl(programFd, F_SETFD, 0);
                ::syscall(SYS_execveat, programFd, "", argv.data(), environ, AT_EMPTY_PATH);
            }
        } else {
            ::execv(program.c_str(), argv.data());
        }
        // Reached only when no exec succeeded. errno is saved before write can change it.
        const int err = errno;
        (void)!::write(pipefd[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(pipefd[1]);
    // Reaps the first child, which exits right after its fork; the started program is not waited
    // for.
    int status = 0;
    ::waitpid(child, &status, 0);
    int err = 0;
    ssize_t got;
    do {
        // Blocks until the exec succeeds or an error arrives. End of file comes only when every
        // write end is closed, hence the close of this process's own copy above.
        got = ::read(pipefd[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(pipefd[0]);
    if (got == static_cast<ssize_t>(sizeof err) && err != 0) {
        const int code = WinErrorFromErrno(err, program);
        // Codes up to 32 go back as they are and larger ones become kFileNotFound, so a large
        // error code cannot pass for the 42 that reports a start.
        return code == kPathNotFound ? kPathNotFound : (code <= 32 ? code : kFileNotFound);
    }
    return 42;
}

} // namespace qx::platform
