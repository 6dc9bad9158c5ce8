/*
 * Resolves paths to their real location, one component at a time from "/", and sorts folders by
 * the installation folder they lie in. FolderGuard resolves its four folders once, when
 * constructed, and resolves each folder it is asked about in the same way. Both sides then end
 * with "/" and have their links followed, so a plain prefix comparison settles the question.
 */
#include "update/site/path_check.h"

#include "common/text.h"
#include "platform/folder_index.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qx::update {

namespace {

std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // Empty parts are skipped, so "/a//b/" gives "a" and "b".
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string Parent(const std::string& path)
{
    if (path == "/")
        return path;
    // Starts before the final slash: for "/a/b/" the search begins at index 3 and finds the slash
    // at 2, giving "/a/". The root is handled above because its size minus 2 would wrap around.
    const std::size_t slash = path.rfind('/', path.size() - 2);
    return slash == std::string::npos ? "/" : path.substr(0, slash + 1);
}

std::string RealPathOf(const std::string& path)
{
    // Given a null buffer, realpath allocates the result, which free must release.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

} // namespace

std::string RealLocation(const std::string& path)
{
    if (path.empty() || path.front() != '/')
        return {};
    const bool folder = path.back() == '/';
    std::string current = "/"; // always a real folder path ending with "/", or a lexical tail
    bool existing = true;
    int links = 0;
    std::vector<std::string> parts = Components(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part == ".")
            continue;
        if (part == "..") {
            // Links before this part are already replaced by their targets, so with "/l" pointing
            // to "/x/y", "/l/.." becomes "/x/".
            current = Parent(current);
            // Climbing out of a part that did not exist can land in a real
            // folder again: from there on, links must be followed once more.
            if (!existing) {
                const std::string real = RealPathOf(current);
                existing = !real.empty() && (real == "/" ? real : real + "/") == current;
            }
            continue;
        }
        // Nothing can exist below a missing part, so the rest is appended without looking it up.
        if (!existing) {
            current += part + "/";
            continue;
        }
        // Takes the spelling found on disk, so that later comparisons can be exact.
        std::string found = platform::FindEntryNoCase(RemoveBackslash(current), part);
        if (found.empty()) {
            existing = false;
            current += part + "/";
            continue;
        }
        const std::string candidate = current + found;
        struct stat st {};
        if (lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // Bounds the links met along one path: the 41st gives an empty result.
            if (++links > 40)
                return {};
            const std::string real = RealPathOf(candidate);
            if (real.empty()) {
                // A dangling link: whatever it names later is not known now.
                return {};
            }
            current = AddBackslash(real);
        } else {
            current = candidate + "/";
        }
    }
    if (!folder && current.size() > 1)
        current.pop_back();
    return current;
}

bool IsWithin(const std::string& path, const std::string& folder)
{
    // An empty folder would be a prefix of every path, so an unresolved one must match nothing.
    if (path.empty() || folder.empty())
        return false;
    // The closing slash keeps "/opt/app2/" from counting as inside "/opt/app/".
    return path.compare(0, folder.size(), folder) == 0;
}

FolderGuard::FolderGuard(const InstallFolders& folders)
    : common_(RealLocation(AddBackslash(folders.common))), root_(RealLocation(AddBackslash(folders.root))),
      windows_(RealLocation(AddBackslash(folders.windows))), system_(RealLocation(AddBackslash(folders.system)))
{}

FolderGuard::Place FolderGuard::Classify(const std::string& folder) const
{
    const std::string real = RealLocation(AddBackslash(folder));
    if (real.empty())
        return Place::Outside;
    // The first match wins, so with common at "/srv/app/common/" inside root "/srv/app/", a folder
    // below common is Common, not Root.
    if (IsWithin(real, common_))
        return Place::Common;
    if (IsWithin(real, root_))
        return Place::Root;
    if (IsWithin(real, windows_))
        return Place::Windows;
    if (IsWithin(real, system_))
        return Place::System;
    return Place::Outside;
}

} // namespace qx::update
