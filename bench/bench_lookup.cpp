// bench_lookup FOLDER N [ROUNDS]: creates N files in FOLDER and times, per name,
// a stat of the exact name against ResolvePath of the same file under an
// upper-cased name, under its exact name, and of a name that does not exist.
// Prints the median of ROUNDS rounds for each and the ratios to stat.
#include "platform/folder_index.h"
#include "platform/unicode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double MicrosPerName(std::size_t n, F&& body)
{
    const auto t0 = Clock::now();
    body();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(n);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: bench_lookup FOLDER N [ROUNDS]\n", stderr);
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    const int n = std::atoi(argv[2]);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
    std::vector<std::string> names, upper, missing;
    for (int i = 0; i < n; ++i) {
        names.push_back(folder + "file_" + std::to_string(i) + ".dat");
        upper.push_back(folder + qx::platform::Utf8Upper("file_" + std::to_string(i) + ".dat"));
        missing.push_back(folder + "none_" + std::to_string(i) + ".dat");
        ::close(::open(names.back().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    // A folder whose time is older than any file system's granularity, as the
    // installation's folders are between runs.
    const struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
    ::utimensat(AT_FDCWD, argv[1], old, 0);

    long found = 0;
    struct stat st {};
    // The four measurements alternate within each round, so that the load of a
    // shared machine weighs on all of them alike.
    std::vector<double> statT, upperT, exactT, missingT;
    for (int r = 0; r < rounds; ++r) {
        statT.push_back(MicrosPerName(names.size(), [&] {
            for (const auto& name : names)
                found += ::stat(name.c_str(), &st) == 0;
        }));
        upperT.push_back(MicrosPerName(names.size(), [&] {
            for (std::size_t i = 0; i < upper.size(); ++i)
                found += qx::platform::ResolvePath(upper[i]) == names[i];
        }));
        exactT.push_back(MicrosPerName(names.size(), [&] {
            for (const auto& name : names)
                found += qx::platform::ResolvePath(name) == name;
        }));
        missingT.push_back(MicrosPerName(names.size(), [&] {
            for (const auto& name : missing)
                found += qx::platform::ResolvePath(name) == name;
        }));
    }
    const double statUs = Median(statT), upperUs = Median(upperT), exactUs = Median(exactT),
                 missingUs = Median(missingT);
    std::printf("%d files, median of %d rounds, per name:\n", n, rounds);
    std::printf("  stat, exact name            %7.3f us\n", statUs);
    std::printf("  lookup, upper-cased name    %7.3f us  ratio %.2f\n", upperUs, upperUs / statUs);
    std::printf("  lookup, exact name          %7.3f us  ratio %.2f\n", exactUs, exactUs / statUs);
    std::printf("  lookup, missing name        %7.3f us  ratio %.2f\n", missingUs, missingUs / statUs);
    const long expected = static_cast<long>(rounds) * n * 4;
    return found == expected ? 0 : 1;
}
