#pragma once
// Opening the user's web browser on the sign-in: `BrowserProcess` starts the first usable entry
// of $BROWSER, else xdg-open, directly and never through a shell, so the address stays one
// argument; `BrowserProgram` and `FindProgram` tell which program that will be.
#include <string>
#include <sys/types.h>

namespace qx::sso {

// The user's web browser opened on one address: the first entry of $BROWSER
// (entries separated by ":", arguments by blanks, "%s" marks the address,
// else it is appended) that starts, else xdg-open. Started directly, never
// through a shell, in a session of its own, with no descriptor of ours but
// standard output and error.
class BrowserProcess {
public:
    // Throws qx::Error naming the program when none could be started.
    explicit BrowserProcess(const std::string& url);
    ~BrowserProcess();
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    // -1 while it runs; its exit status once ended (128 + signal when killed).
    int Status();
    const std::string& Program() const { return program_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string program_;
};

// The program BrowserProcess will start: the first of $BROWSER's entries
// whose program can be found, else "xdg-open".
std::string BrowserProgram();

// A program name as posix_spawnp finds it (through PATH unless it holds a
// "/"), or "" when it is nowhere.
std::string FindProgram(const std::string& name);

} // namespace qx::sso
