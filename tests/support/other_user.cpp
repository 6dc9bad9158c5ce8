/*
 * Makes a temporary account through the system's user tools and removes it again. The constructor
 * ends either ready, with the ids filled in, or with a reason. A non-empty name is what tells the
 * destructor that there is an account to delete.
 */
#include "support/other_user.h"

#include <cstdio>
#include <pwd.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qx::test {

namespace {

// Returns the exit status, or -1 when the program cannot be spawned or ends by a signal. No PATH
// search is made, so the first argument is a full path.
int Run(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1 /* O_WRONLY */, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1 /* O_WRONLY */, 0);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

OtherUser::OtherUser(const std::string& tag)
{
    if (::geteuid() != 0) {
        why_ = "needs root to make a second user of the machine";
        return;
    }
    std::random_device random;
    // At most 2 + 8 + 6 = 16 characters.
    name_ = "qx" + tag.substr(0, 8) + std::to_string(random() % 1000000);
    if (Run({"/usr/sbin/useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_}) != 0) {
        why_ = "useradd could not make the user " + name_;
        // Keeps the destructor from deleting an account this object did not make.
        name_.clear();
        return;
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) {
        why_ = "the user " + name_ + " was made but cannot be found";
        return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ready_ = true;
}

OtherUser::~OtherUser()
{
    if (!name_.empty())
        Run({"/usr/sbin/userdel", name_});
}

} // namespace qx::test
