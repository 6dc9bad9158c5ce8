// bench_extract ARCHIVE FOLDER: extracts as the installer does.
#include "platform/error.h"
#include "update/zip_extract.h"

#include <cstdio>

// Makes a single extraction call and exits with 0 on success, 1 with the message of a qx::Error,
// or 2 on wrong usage.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: bench_extract ARCHIVE FOLDER\n", stderr);
        return 2;
    }
    try {
        qx::update::ExtractArchive(argv[1], argv[2]);
    } catch (const qx::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
