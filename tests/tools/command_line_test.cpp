// What every program does with --help, --version and options it does not
// know, run as a user would run them; and the start-up texts of qxlogin.
#include "qx_version.h"
#include "support/test_support.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using qx::test::ReadFile;
using qx::test::TempDir;

namespace {

// What one run left behind: its exit status and everything it wrote, with the two streams kept
// apart so that a test can say which one a text belongs on.
struct Result {
    int exitCode;
    std::string out, err;
};

// Only puts single quotes round the text. A quote inside `s` would end the quoting early, so paths
// and arguments passed here must not contain one.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Runs a built program through /bin/sh only to collect its output; `env` is
// put before the program as the shell's assignments.
Result RunProgram(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
                  const std::string& env = "", const std::string& cwd = "")
{
    std::string cmd = cwd.empty() ? std::string() : "cd " + Quote(cwd) + " && ";
    // The offscreen platform lets the Qt programs start on a machine without a display. The
    // program is taken from the build's own folder, so an installed copy on the PATH is not picked
    // up.
    cmd += "QT_QPA_PLATFORM=offscreen " + env + " " + Quote(std::string(QX_BIN_DIR) + "/" + program);
    for (const auto& a : args)
        cmd += " " + Quote(a);
    // Each run truncates both files, so a second run in the same folder does not see the first
    // one's text. Input comes from /dev/null, so a program that reads it gets end of file instead
    // of waiting at a terminal.
    cmd += " >" + Quote(dir / "out.txt") + " 2>" + Quote(dir / "err.txt") + " </dev/null";
    const int status = std::system(cmd.c_str());
    // WEXITSTATUS means something only after a normal exit. Otherwise -1 stands in, which no exit
    // status (0 to 255) can equal, so a comparison with an expected code fails.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir / "out.txt"), ReadFile(dir / "err.txt")};
}

// A program added to this list gets the --help and --version checks below.
const char* const kPrograms[] = {"qxlogin", "qxdiag", "qxdevhost", "qxdemoclient"};

} // namespace

// Asking for help or the version is a success: exit 0, the text on standard output and not a byte
// on standard error, so that the output can be piped.
TEST(CommandLine, HelpAndVersionGoToStandardOutputAndSucceed)
{
    TempDir dir;
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        Result r = RunProgram(dir, program, {"--help"});
        EXPECT_EQ(r.exitCode, 0);
        // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when
        // the output begins with the text, npos otherwise, even if the text comes later.
        EXPECT_EQ(r.out.rfind(std::string("usage: ") + program, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
        r = RunProgram(dir, program, {"--version"});
        EXPECT_EQ(r.exitCode, 0);
        // The whole output is compared, so the version is exactly one line: name, space, version,
        // newline.
        EXPECT_EQ(r.out, std::string(program) + " " + QX_VERSION + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// A usage error has one form in the programs tried here: exit 2, nothing on standard output, and
// on standard error the program's name with the reason, followed by the usage.
TEST(CommandLine, UnknownOptionsAndCommandsAreNamedWithTheUsage)
{
    TempDir dir;
    // `named` is the reason without the leading program name and colon, which the check below
    // adds.
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string named;
    };
    // For qxdiag the place of the option matters: before the command it is reported plainly, after
    // it with "for update". The URLs only give --url a value; the expected result is a usage
    // error, so no server is started.
    const Case cases[] = {
        {"qxlogin", {"--frobnicate"}, "unknown option --frobnicate"},
        {"qxdemoclient", {"/User=x", "--frobnicate"}, "unknown option --frobnicate"},
        {"qxdevhost", {"--scenario", "x", "--frobnicate", "1"}, "unknown option --frobnicate"},
        {"qxdevhost", {"--port"}, "--port needs a value"},
        {"qxdiag", {"frobnicate"}, "unknown command \"frobnicate\""},
        {"qxdiag", {"--frobnicate", "decrypt", "a", "b"}, "unknown option --frobnicate"},
        {"qxdiag", {}, "no command given"},
        {"qxdiag", {"encrypt", "only-one"}, "encrypt takes 2 arguments, not 1"},
        {"qxdiag",
         {"update", "--url", "https://127.0.0.1:1/", "--frobnicate", "1"},
         "unknown option --frobnicate for update"},
        {"qxdiag", {"compare", "--url", "https://127.0.0.1:1/"}, "compare needs --version"},
        {"qxdiag", {"--deployment", "x.ini"}, "no command given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.named);
        const Result r = RunProgram(dir, c.program, c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        // Prefix test again, leaving the rest of the usage open. For qxdiag without arguments the
        // text must begin "qxdiag: no command given", then a new line with "usage: qxdiag".
        EXPECT_EQ(r.err.rfind(std::string(c.program) + ": " + c.named + "\nusage: " + c.program, 0), 0u) << r.err;
    }
}

// The installed demo host finds the installation's settings through ../COMMON/.
TEST(CommandLine, DemoHostFindsTheInstallationsSettings)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "root/COMMON");
    std::filesystem::create_directories(dir / "root/demo");
    // A real copy, so that the program's own path lies in root/demo and ../COMMON/ from there is
    // root/COMMON, where the settings go next.
    std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/qxdevhost", dir / "root/demo/qxdevhost");
    std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/deployment.ini", dir / "root/COMMON/deployment.ini");
    std::filesystem::create_directories(dir / "scenario");
    qx::test::WriteFile(dir / "scenario/scenario.ini", "");
    // The host runs until it is stopped, so timeout sends it SIGINT after 3 seconds. With
    // --preserve-status the result is the host's own exit status instead of timeout's 124; 0
    // therefore means that it ended in good order on SIGINT.
    const std::string cmd = "timeout --preserve-status -s INT 3 " + Quote(dir / "root/demo/qxdevhost") +
                            " --scenario " + Quote(dir / "scenario") + " >" + Quote(dir / "out.txt") + " 2>" +
                            Quote(dir / "err.txt");
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << ReadFile(dir / "err.txt");
    // The text stops before the port, which the test does not fix.
    EXPECT_NE(ReadFile(dir / "out.txt").find("qxdevhost: listening on https://127.0.0.1:"), std::string::npos)
        << ReadFile(dir / "err.txt");
}

// Started outside a COMMON folder, qxlogin says why on standard error as well
// as in its box; the box waits for a click, so the test ends the process.
TEST(CommandLine, QxloginOutsideCommonSaysSoOnStandardError)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/qxlogin", dir / "elsewhere/qxlogin");
    ::mkdir((dir / "runtime").c_str(), 0700);
    // Forked here instead of run through RunProgram, because the process does not end by itself
    // and the test needs its pid to kill it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
        // Standard error is pointed at the file before exec, which keeps open descriptors. Each
        // failure leaves through _exit, so the child never runs on into the rest of the test
        // program.
        if (!std::freopen((dir / "err.txt").c_str(), "w", stderr))
            ::_exit(126);
        ::execl((dir / "elsewhere/qxlogin").c_str(), "qxlogin", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string err;
    // Waits up to 500 times 20 ms, that is 10 seconds, and stops at the first newline, so the
    // message is not compared while half written.
    for (int i = 0; i < 500 && err.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        err = ReadFile(dir / "err.txt");
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // "/" binds before "+", so the newline is part of the path text: the line must end right after
    // the folder's name, without a slash.
    EXPECT_EQ(err.rfind("qxlogin: qxlogin was not started from a folder named COMMON: " + dir / "elsewhere\n", 0), 0u)
        << err;
}

// Without XDG_RUNTIME_DIR (a root shell, a cron job), Qt would warn on
// standard error; the programs give it the private temporary folder instead.
TEST(CommandLine, NoRuntimeFolderWarningWithoutXdgRuntimeDir)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "root/COMMON");
    std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/qxlogin", dir / "root/COMMON/qxlogin");
    std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/deployment.ini", dir / "root/COMMON/deployment.ini");
    ::mkdir((dir / "tmp").c_str(), 0700);
    // `env -u` takes the variable away even if the tester's session has set it, and TMPDIR leads
    // the private folder to a place where the test can count it.
    const std::string env = "env -u XDG_RUNTIME_DIR TMPDIR=" + Quote(dir / "tmp") + " QXLOGIN_EXIT_WHEN_SHOWN=1";
    // Here timeout reports 124 when the 30 seconds are over, so a window that stays open fails the
    // exit status check instead of hanging the test.
    const std::string cmd = "QT_QPA_PLATFORM=offscreen " + env + " timeout 30 " + Quote(dir / "root/COMMON/qxlogin") +
                            " >" + Quote(dir / "out.txt") + " 2>" + Quote(dir / "err.txt") + " </dev/null";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    const std::string err = ReadFile(dir / "err.txt");
    EXPECT_EQ(err.find("XDG_RUNTIME_DIR"), std::string::npos) << err;
    // The private folder has a name nobody could foresee: orvalis-<uid>-XXXXXX.
    const std::string prefix = "orvalis-" + std::to_string(::getuid()) + "-";
    // For uid 1000 the prefix is "orvalis-1000-", 13 characters, so a matching name must have 19.
    // Entries with another beginning are passed over.
    int found = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "tmp")) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        ++found;
        EXPECT_EQ(name.size(), prefix.size() + 6) << name;
        struct stat st {};
        // lstat looks at the entry itself, so a link to a folder with the right mode would not
        // pass for the folder.
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Exactly one: none would mean that the program put its folder elsewhere, two that it made one
    // more than it uses.
    EXPECT_EQ(found, 1);
}

// Every command and option that qxdiag's usage lists is in the manual page and
// in the bash completion, so an administrator finds it in both.
TEST(CommandLine, QxdiagManualAndCompletionCoverTheUsage)
{
    TempDir dir;
    const Result help = RunProgram(dir, "qxdiag", {"--help"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    std::vector<std::string> commands, options;
    std::istringstream lines(help.out);
    // Reads the usage only as far as its lines name qxdiag; the first line that does not ends the
    // loop, so explanations below are not taken for commands.
    for (std::string line; std::getline(lines, line) && line.find("qxdiag") != std::string::npos;) {
        // Skips past the first "qxdiag" on the line; 6 is its length.
        std::istringstream words(line.substr(line.find("qxdiag") + 6));
        // Only the first lower-case word of a line is the command. Later ones are arguments, and
        // upper-case words stand for values.
        bool commandSeen = false;
        for (std::string word; words >> word;) {
            // Strips the usage's brackets and bars from both ends: "[--json]" becomes "--json",
            // and a lone "|" becomes empty and is dropped.
            while (!word.empty() && (word.front() == '[' || word.front() == '|'))
                word.erase(0, 1);
            while (!word.empty() && (word.back() == ']' || word.back() == '|'))
                word.pop_back();
            if (word.rfind("--", 0) == 0)
                options.push_back(word);
            else if (!commandSeen && !word.empty() && word != "FILE" &&
                     std::islower(static_cast<unsigned char>(word[0]))) {
                commands.push_back(word);
                commandSeen = true;
            }
        }
    }
    // Guards the parsing above: with an empty list the loops at the end would check nothing and
    // still pass.
    ASSERT_GE(commands.size(), 8u) << help.out;
    for (const char* expected : {"status", "rollback", "publish", "update", "authinfo"})
        EXPECT_NE(std::find(commands.begin(), commands.end(), expected), commands.end()) << expected;
    const std::string completion = ReadFile(std::string(QX_PACKAGING_DIR) + "/qxdiag.bash-completion");
    const std::string manual = ReadFile(std::string(QX_PACKAGING_DIR) + "/man/qxdiag.8");
    const auto listStart = completion.find("local commands=\"");
    ASSERT_NE(listStart, std::string::npos);
    // 16 is the length of the searched text, so this takes what stands between the quotes. The
    // added spaces let the first and last command be found as " name " too.
    const std::string listed =
        " " + completion.substr(listStart + 16, completion.find('"', listStart + 16) - listStart - 16) + " ";
    // `word` stands alone: no letter or "-" right before or after it.
    auto HasWord = [](const std::string& text, const std::string& word) {
        auto part = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-'; };
        // Goes on after a rejected place, because a later one may stand alone: "--run" inside
        // "--runs" does not count, a following "--run " does.
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            if ((at == 0 || !part(text[at - 1])) && (at + word.size() == text.size() || !part(text[at + word.size()])))
                return true;
        return false;
    };
    // Manual pages write a hyphen as "\-", so "--dry-run" is looked up as "\-\-dry\-run". The
    // search resumes 2 further on, behind the hyphen just put in; from 1 further on it would find
    // that one again without end.
    auto roff = [](std::string text) {
        for (auto at = text.find('-'); at != std::string::npos; at = text.find('-', at + 2))
            text.replace(at, 1, "\\-");
        return text;
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c);
        EXPECT_NE(listed.find(" " + c + " "), std::string::npos) << "completion lists" << listed;
        // The four ways a name can stand in a shell case label: alone, first, last or in the
        // middle of alternatives.
        EXPECT_TRUE(completion.find(" " + c + ")") != std::string::npos ||
                    completion.find(" " + c + "|") != std::string::npos ||
                    completion.find("|" + c + ")") != std::string::npos ||
                    completion.find("|" + c + "|") != std::string::npos)
            << "the completion completes its arguments";
        EXPECT_NE(manual.find(".B " + c), std::string::npos) << "the manual page names it";
    }
    for (const auto& o : options) {
        SCOPED_TRACE(o);
        EXPECT_TRUE(HasWord(completion, o)) << "completion";
        EXPECT_NE(manual.find(roff(o)), std::string::npos) << "manual page";
    }
}
