// bench_lookup FOLDER N: creates N files and times finding each under an
// upper-cased name (ResolvePath) against stat of the exact names.
#include "platform/folder_index.h"
#include "platform/unicode.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: bench_lookup FOLDER N\n", stderr);
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    const int n = std::atoi(argv[2]);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        names.push_back("file_" + std::to_string(i) + ".dat");
        ::close(::open((folder + names.back()).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    struct stat st {};
    for (const auto& name : names)
        ::stat((folder + name).c_str(), &st);
    auto t1 = clock::now();
    int found = 0;
    for (const auto& name : names)
        found += qx::platform::ResolvePath(folder + qx::platform::Utf8Upper(name)) == folder + name;
    auto t2 = clock::now();
    auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
    std::printf("%d files: stat exact %.1f us/name, case-insensitive lookup %.1f us/name (%d found)\n", n,
                us(t1 - t0) / n, us(t2 - t1) / n, found);
    return found == n ? 0 : 1;
}
