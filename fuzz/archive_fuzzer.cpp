// Whole archives from the host: extraction never writes outside its folder,
// whatever the bytes, and never crashes.
#include "platform/error.h"
#include "update/zip_extract.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string& Sandbox()
{
    static const std::string dir = [] {
        std::string d = "/tmp/qx-archive-fuzz-" + std::to_string(::getpid());
        ::mkdir(d.c_str(), 0700);
        return d;
    }();
    return dir;
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    const std::string archive = Sandbox() + "/in.zip";
    const std::string out = Sandbox() + "/out/deeper";
    FILE* f = std::fopen(archive.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    ::mkdir((Sandbox() + "/out").c_str(), 0700);
    ::mkdir(out.c_str(), 0700);
    try {
        qx::update::ExtractArchive(archive, out);
    } catch (const qx::Error&) {
    }
    // Only the archive and the destination may stand in the sandbox and in out/.
    for (const std::string& folder : {Sandbox(), Sandbox() + "/out"}) {
        DIR* d = ::opendir(folder.c_str());
        while (const dirent* e = d ? ::readdir(d) : nullptr) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n != "in.zip" && n != "out" && n != "deeper")
                std::abort();
        }
        if (d)
            ::closedir(d);
    }
    ::nftw((Sandbox() + "/out").c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
