/*
 * Handles the standard command-line answers and prepares the environment for Qt.
 * AnswerHelpOrVersion and UsageError print and hand back an exit code instead of ending the
 * program, so the caller must return it.
 */
#include "common/program_options.h"

#include "platform/error.h"
#include "platform/folders.h"
#include "qx_version.h"

#include <cstdio>
#include <cstdlib>

namespace qx {

const char* ProgramVersion() { return QX_VERSION; }

std::optional<int> AnswerHelpOrVersion(const std::vector<std::string>& args, const ProgramSyntax& syntax)
{
    // The first match wins: "--version --help" prints just the version.
    for (const std::string& arg : args) {
        if (arg == "--") // what follows is not an option
            break;
        if (arg == "--help" || arg == "-h") {
            std::fputs(syntax.usage.c_str(), stdout);
            if (!syntax.description.empty()) {
                std::fputs("\n", stdout);
                std::fputs(syntax.description.c_str(), stdout);
            }
            std::fflush(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("%s %s\n", syntax.name.c_str(), ProgramVersion());
            std::fflush(stdout);
            return 0;
        }
    }
    return std::nullopt;
}

int UsageError(const ProgramSyntax& syntax, const std::string& problem)
{
    // Nothing is printed between the usage and the next message, so the usage text must end with
    // its own line break.
    std::fprintf(stderr, "%s: %s\n%s", syntax.name.c_str(), problem.c_str(), syntax.usage.c_str());
    std::fprintf(stderr, "Try '%s --help' for more information.\n", syntax.name.c_str());
    return 2;
}

void SetRuntimeFolderWhenUnset()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A variable that is set but empty counts as unset.
    if (runtime && *runtime)
        return;
    try {
        std::string folder = platform::PrivateTempFolder();
        // The size test keeps a bare "/" from becoming an empty path.
        if (folder.size() > 1)
            folder.pop_back(); // the trailing "/"
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    } catch (const Error&) {
        // No private folder: Qt says so itself, and so does any step that needs one.
    }
}

} // namespace qx
