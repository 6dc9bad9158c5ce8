#pragma once
// Processes: `IsRoot`; finding and ending processes through /proc by name, by the program file
// they run or by any test (`FindProcesses`, the one walk of the listing; only the user's own
// unless root asks for all; a reused process id is never signalled); starting a program detached
// and without a shell (`StartDetached`, `StartDetachedFile`), with Windows-style result codes.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qx::platform {

// True when the effective user is root, the Linux form of a local administrator.
bool IsRoot();

// Whose processes a search sees: the user's own, or for root everybody's
// (Privileged); or the user's own only, root included (OwnOnly).
enum class ProcessOwners { Privileged, OwnOnly };

// The one walk of the process listing: the processes below `procRoot`
// (this one left out) that `owners` allows and that `matches` accepts, given
// their folder there ("<procRoot>/<pid>").
std::vector<pid_t> FindProcesses(const std::string& procRoot, ProcessOwners owners,
                                 const std::function<bool(const std::string& procDir)>& matches);

// Processes whose executable file name equals `name` without regard to case.
// Only the user's own processes count unless the program runs as root and
// asks for Privileged. `procRoot` exists for tests.
std::vector<pid_t> FindProcessesByName(const std::string& name, const std::string& procRoot = "/proc",
                                       ProcessOwners owners = ProcessOwners::Privileged);

// Ends every process FindProcessesByName finds: SIGTERM, then SIGKILL for
// those still alive after two seconds. Each process is held by a pidfd from the
// moment it is found and its name checked again through it, so a process id
// that was freed and reused in the meantime is never signalled. Returns how
// many were signalled. `procRoot` (the listing that names candidates) exists
// for tests; the check always reads the live /proc.
int KillProcessesByName(const std::string& name, const std::string& procRoot = "/proc",
                        ProcessOwners owners = ProcessOwners::Privileged);

// Processes that run the program file `program`: their executable (as
// /proc/PID/exe shows it, less a " (deleted)" suffix) is that file's real
// path, or they still run that very file (its inode). Never by the name a
// process shows: a host that names another program must not reach it.
// Owners as for FindProcessesByName.
std::vector<pid_t> FindProcessesByExecutable(const std::string& program, const std::string& procRoot = "/proc",
                                             ProcessOwners owners = ProcessOwners::Privileged);

// Ends them as KillProcessesByName does, each checked again once held.
int KillProcessesByExecutable(const std::string& program, const std::string& procRoot = "/proc",
                              ProcessOwners owners = ProcessOwners::Privileged);

// Splits a parameter text into arguments the way Windows programs do:
// blanks separate, double quotes group, backslashes escape only quotes.
std::vector<std::string> SplitCommandLine(const std::string& text);

// Starts `program` detached (its own session, outliving this process), without
// a shell, in `folder` when not empty. Returns a value above 32 on success, or
// a Windows-style code: 2 not found, 5 access denied, 8 out of memory, 11 bad format.
int StartDetached(const std::string& program, const std::string& parameters, const std::string& folder);
// As StartDetached, but executes the open file `programFd` itself (execveat):
// what was checked is what runs, whatever its name leads to by then.
// `program` is the program's first argument and names it in messages.
int StartDetachedFile(int programFd, const std::string& program, const std::string& parameters,
                      const std::string& folder);

} // namespace qx::platform
