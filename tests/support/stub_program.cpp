// Stands in for a real program in tests: sleeps until ended, writes its
// arguments to a file, or ignores SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Started as a workstation client: writes the user it runs as to the file
    // that QX_STUB_UID_FILE names, and its arguments, one a line, to the file
    // that QX_STUB_ARGS_FILE names.
    if (const char* out = std::getenv("QX_STUB_UID_FILE"); out && *out) {
        FILE* f = std::fopen(out, "w");
        if (!f)
            return 1;
        std::fprintf(f, "%u\n", static_cast<unsigned>(::getuid()));
        std::fclose(f);
    }
    if (const char* out = std::getenv("QX_STUB_ARGS_FILE"); out && *out) {
        const std::string tmp = std::string(out) + ".part";
        FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f)
            return 1;
        for (int i = 1; i < argc; ++i)
            std::fprintf(f, "%s\n", argv[i]);
        std::fclose(f);
        return std::rename(tmp.c_str(), out) == 0 ? 0 : 1;
    }
    // qx_test_stub args FILE ARG...: writes each argument on its own line.
    if (argc >= 3 && std::strcmp(argv[1], "args") == 0) {
        FILE* f = std::fopen(argv[2], "w");
        if (!f)
            return 1;
        for (int i = 3; i < argc; ++i)
            std::fprintf(f, "%s\n", argv[i]);
        std::fclose(f);
        return 0;
    }
    // qx_test_stub fds FILE: lists its open descriptors.
    if (argc >= 3 && std::strcmp(argv[1], "fds") == 0) {
        std::string list;
        for (int fd = 0; fd < 1024; ++fd)
            if (::fcntl(fd, F_GETFD) != -1)
                list += (list.empty() ? "" : " ") + std::to_string(fd);
        FILE* f = std::fopen(argv[2], "w");
        if (!f)
            return 1;
        std::fprintf(f, "%s\n", list.c_str());
        std::fclose(f);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "stubborn") == 0)
        std::signal(SIGTERM, SIG_IGN);
    for (int i = 0; i < 600; ++i)
        ::sleep(1);
    return 0;
}
