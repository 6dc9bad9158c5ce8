/*
 * Checks a release folder and turns it into a flat folder of files with a semicolon-separated
 * manifest and, when keys are given, a signed content list. One walk over the tree collects plain
 * files and notes every problem it meets, and the sorted result then feeds the manifest, the
 * copying and the hashing alike. The order matters: names, version, stamps and keys are checked
 * before the output folder is touched, old lists go before old files, and the new manifest is
 * written last. Failures leave as exceptions, while warnings, odd times and removed files travel
 * back in the result.
 */
#include "publish.h"

#include "common/dates.h"
#include "common/fileops.h"
#include "common/text.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/ini_file.h"
#include "protocol/host_text.h"
#include "update/base/install_texts.h"
#include "update/fetch/release_signature.h"
#include "update/manifest.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>

namespace qx::update {

namespace fs = std::filesystem;

namespace {

// One plain file of the release. The walk fills it once, and its size and time in the manifest
// come from that single look at the file.
struct Item {
    std::string relative; // "bin/forms/a.dat", "COMMON/x"
    std::string name;     // the last part
    std::string destination;
    struct stat st {};
};

// Why a name cannot stand in the manifest, or empty.
std::string NameProblem(const std::string& name)
{
    // Both characters have a meaning in a manifest line: ";" parts the fields and "\" the folders.
    // A file named "a;b" would push every later field one place along.
    if (name.find_first_of(";\\") != std::string::npos)
        return Tr("the manifest cannot carry \";\" or \"\\\" in a name");
    // The bytes are taken as unsigned because a UTF-8 byte such as 0xC3 would be -61 as a signed
    // char and count as a control character.
    for (const unsigned char c : name)
        if (c < 32 || c == 127)
            return Tr("the name holds a control character");
    // A round trip through the code page shows the loss: a character it lacks does not come back
    // the same, so the manifest would name another file than the one served.
    if (HostCodePage().ToUtf8(HostCodePage().FromUtf8(name)) != name)
        return Format(Tr("the host code page %s cannot write the name"), {HostCodePage().Name()});
    return {};
}

} // namespace

// Bad input is refused before the output folder changes. A failure after that, such as a full disk
// during copying, throws without undoing the steps already taken.
PublishResult PublishRelease(const std::string& tree, const std::string& output, const PublishOptions& options)
{
    const bool utc = options.utc;
    std::error_code ec;
    const fs::path top = fs::path(tree);
    if (!fs::is_directory(top, ec))
        throw Error(Format(Tr("The release folder %s does not exist"), {tree}), ErrorKind::Input);
    // Both paths are resolved first so that links and ".." cannot hide one folder inside the
    // other. The output may not exist yet, hence the weaker form for it.
    const fs::path realTop = fs::canonical(top, ec);
    const fs::path realOut = fs::weakly_canonical(fs::path(output), ec);
    const auto outRel = realOut.lexically_relative(realTop);
    // For the tree /r, the output /r/out gives "out" and /r itself gives ".", and both are
    // refused; /s gives "../s" and passes. An output inside the tree would be picked up by the
    // walk as release files.
    if (!outRel.empty() && *outRel.begin() != "..")
        throw Error(Format(Tr("The output folder %s lies inside the release folder"), {output}), ErrorKind::Input);

    std::vector<Item> items;
    std::vector<std::string> problems;
    // An error while stepping ends the loop and stays in ec, which is tested right after it, so a
    // partly read tree is never published.
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), top).generic_string();
        struct stat st {};
        // lstat looks at a link itself instead of its target, so links reach the plain file test
        // below and are reported there.
        if (::lstat(it->path().c_str(), &st) != 0) {
            problems.push_back(relative + ": " + std::strerror(errno));
            continue;
        }
        // Folders show only through the destinations of their files; an empty folder leaves no
        // trace in the manifest.
        if (S_ISDIR(st.st_mode))
            continue;
        if (!S_ISREG(st.st_mode)) {
            problems.push_back(relative + ": " + Tr("not a plain file (a link or a device); copy the file itself"));
            continue;
        }
        Item item;
        item.relative = relative;
        item.st = st;
        std::vector<std::string> parts;
        for (const auto& p : fs::path(relative))
            parts.push_back(p.string());
        item.name = parts.back();
        std::string problem;
        // Folder names are checked as well as the file name, since they become part of the
        // destination. The first reason found is kept.
        for (const auto& part : parts)
            if (problem.empty())
                problem = NameProblem(part);
        const std::string upper = UpperText(relative);
        // "COMMON/x" has two parts and passes; "COMMON/sub/x" has three and is refused. The chain
        // gives one reason per file, the first that fits.
        if (problem.empty() && parts.front() == "COMMON" && parts.size() > 2)
            problem = Tr("login files go to the login program's folder itself; subfolders of COMMON are not installed");
        else if (problem.empty() && parts.size() == 1 && parts.front() == "COMMON")
            problem = Tr("COMMON must be a folder");
        else if (problem.empty() && (upper.rfind("BIN/UPDATES/", 0) == 0 || upper.rfind("BIN/BACKUP/", 0) == 0))
            problem = Tr("the engine's own download and backup folders cannot be published to");
        else if (problem.empty() && TargetName(item.name) != item.name)
            problem = Format(Tr("a name whose last extension begins with \"_\" would be installed as %s"),
                             {TargetName(item.name)});
        else if (problem.empty() && UpperText(item.name) == "TNFILES.LST")
            problem = Tr("the name is that of the update list itself");
        if (!problem.empty()) {
            problems.push_back(relative + ": " + problem);
            continue;
        }
        // "COMMON/x" gets "%DEST_COMMON%\" and "bin/forms/a.dat" gets "%DEST_ROOT%\bin\forms\".
        // The file name is left out, as it has a field of its own.
        if (parts.front() == "COMMON") {
            item.destination = "%DEST_COMMON%\\";
        } else {
            item.destination = "%DEST_ROOT%\\";
            for (std::size_t i = 0; i + 1 < parts.size(); ++i)
                item.destination += parts[i] + "\\";
        }
        items.push_back(std::move(item));
    }
    if (ec)
        throw Error(Format(Tr("Unable to read the release folder %s"), {tree}) + " (" + ec.message() + ")",
                    ErrorKind::FileSystem, ec.value());
    // Directory order is arbitrary; sorting gives the same tree the same manifest. It must come
    // before the map below, which keeps pointers into this vector.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.relative < b.relative; });

    // The server holds the files side by side, and the engine finds them by
    // name without regard to case: two of one name cannot both be served.
    std::map<std::string, const Item*> byName;
    for (const auto& item : items) {
        // The first file keeps the name and each later one is reported against it: "bin/a.dat" and
        // "lib/A.DAT" clash as A.DAT.
        const auto [it, added] = byName.emplace(UpperText(item.name), &item);
        if (!added)
            problems.push_back(Format(Tr("%s and %s would share the name %s on the update server"),
                                      {it->second->relative, item.relative, item.name}));
    }
    // Problems are gathered up to here so that one run names them all.
    if (!problems.empty()) {
        std::string text = Tr("The release cannot be published:");
        for (const auto& p : problems)
            text += "\n  " + p;
        throw Error(text, ErrorKind::Input);
    }

    PublishResult result;
    bool hasVersion = false;
    for (const auto& item : items)
        hasVersion = hasVersion || UpperText(item.relative) == "BIN/VERSION.INI";
    if (!hasVersion)
        result.warnings.push_back(
            Tr("the release has no bin/version.ini: sites will not know they are at this version and will check "
               "their files at every sign-in"));
    // The signed list needs the version and build before anything is written.
    if (!options.signingKeys.empty()) {
        // Each value is settled on its own: the option wins, then version.ini, then the folder
        // name. A build given as an option can thus go with a version read from the file.
        result.version = options.version;
        result.build = options.build;
        if (hasVersion && (result.version.empty() || result.build.empty())) {
            std::string text;
            if (platform::ReadWholeFile((top / "bin/version.ini").string(), text)) {
                if (result.version.empty())
                    result.version = platform::FindProfileValue(text, "tessanet", "version").value_or("");
                if (result.build.empty())
                    result.build = platform::FindProfileValue(text, "tessanet", "build").value_or("");
            }
        }
        // A trailing slash leaves an empty last part, so the parent is taken. An output of
        // "srv/5.1/200/" then yields build 200 and version 5.1.
        const fs::path out = realOut.filename().empty() ? realOut.parent_path() : realOut;
        if (result.build.empty())
            result.build = out.filename().string();
        if (result.version.empty())
            result.version = out.parent_path().filename().string();
        for (const std::string* value : {&result.version, &result.build})
            if (value->empty() || value->find_first_of(" \t\r\n") != std::string::npos)
                throw Error(Tr("The version and build of the release are not known: give --version and --build"),
                            ErrorKind::Input);
    }
    std::string manifest;
    for (const auto& item : items) {
        const std::int64_t seconds = item.st.st_mtim.tv_sec;
        const std::int32_t local = DosStampFromTime(seconds);
        // Without the UTC option the field is 0, which also passes the test for -1, the sign of a
        // time that no stamp can hold.
        const std::int32_t inUtc = utc ? DosStampUtc(seconds) : 0;
        if (local == -1 || inUtc == -1)
            throw Error(Format(Tr("%s: its time lies outside the years 1980 to 2107 that the update list holds"),
                               {item.relative}),
                        ErrorKind::Input);
        // A file at second 1001, or at 1000 and a half, is noted here but still published; one at
        // exactly 1000 is not noted.
        if (seconds % 2 != 0 || item.st.st_mtim.tv_nsec != 0)
            result.oddSeconds.push_back(item.relative);
        // A 10-byte bin/a.dat with local stamp 1234 and no UTC gives
        // "a.dat;%DEST_ROOT%\bin\;1234;10;Y;Y;Y;Y;Y;Y;;;0;N". The fields are read by position, so
        // the empty ones must stay.
        const std::string line = item.name + ";" + item.destination + ";" + std::to_string(local) + ";" +
                                 std::to_string(item.st.st_size) + ";Y;Y;Y;Y;Y;Y;;;" + std::to_string(inUtc) + ";N";
        result.lines.push_back(line);
        result.bytes += item.st.st_size;
        // These exact bytes are hashed for the signed list and later written as tnfiles.lst;
        // changing them in between would break the match.
        manifest += HostCodePage().FromUtf8(line) + "\r\n";
    }

    // A key that cannot sign stops the publishing before the output changes.
    for (const auto& key : options.signingKeys)
        (void)SignatureLine({}, key);
    fs::create_directories(output, ec);
    if (ec)
        throw Error(Format(Tr("Unable to create directory: %s"), {output}) + " (" + ec.message() + ")",
                    ErrorKind::FileSystem, ec.value());
    // An earlier release here: its lists go first (a server never offers a
    // list whose files are not all there), then the files the new one drops.
    std::string earlier;
    if (platform::ReadWholeFile((fs::path(output) / "tnfiles.lst").string(), earlier)) {
        std::set<std::string> names;
        for (const auto& item : items)
            names.insert(UpperText(item.name));
        for (const char* list : {"tnfiles.lst", kReleaseListName})
            fs::remove(fs::path(output) / list, ec);
        for (const std::string& name : ListedNames(earlier)) {
            // Names that the new release also has are left for the copy to overwrite. The others
            // come from a file on disk and are joined to the output path, so one with a slash, or
            // "." or "..", could point outside that folder.
            if (names.count(UpperText(name)) || NameProblem(name) != "" || name.find('/') != std::string::npos ||
                name == "." || name == "..")
                continue;
            const fs::path old = fs::path(output) / name;
            // The status is taken without following links, so a link or folder of that name stays,
            // and only files really deleted are reported.
            if (fs::is_regular_file(fs::symlink_status(old, ec)) && fs::remove(old, ec))
                result.removed.push_back(name);
        }
    } else {
        // With no readable manifest there is nothing to compare, but a signed list left behind
        // would describe other files than those about to be copied.
        fs::remove(fs::path(output) / kReleaseListName, ec);
    }
    for (const auto& item : items) {
        const fs::path target = fs::path(output) / item.name;
        fs::copy_file(top / item.relative, target, fs::copy_options::overwrite_existing, ec);
        // A copy gets the current time, so the source's time is put back to agree with the
        // manifest's stamps. It is skipped after a failed copy, which keeps the copy's error in
        // ec.
        if (!ec)
            fs::last_write_time(target, fs::last_write_time(top / item.relative), ec);
        if (ec)
            throw Error(Format(Tr("Unable to copy %s to %s"), {item.relative, target.string()}) + " (" + ec.message() +
                            ")",
                        ErrorKind::FileSystem, ec.value());
    }
    std::string error;
    if (!options.signingKeys.empty()) {
        ReleaseList list;
        list.version = result.version;
        list.build = result.build;
        list.published = options.published != 0 ? options.published
                                                : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count();
        list.listSha256 = Sha256Hex(manifest);
        for (const auto& item : items) {
            const fs::path served = fs::path(output) / item.name;
            // The hash is taken from the copy in the output folder, so it covers the bytes that
            // will be served. O_NOFOLLOW makes the open fail if that name is a link.
            platform::UniqueFd fd(::open(served.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            const std::string sha = fd ? Sha256OfFile(fd.Get()) : std::string();
            if (sha.empty())
                throw Error(Format(Tr("Unable to read %s"), {served.string()}) + " (" + std::strerror(errno) + ")",
                            ErrorKind::FileSystem, errno);
            list.files.push_back({item.name, static_cast<std::int64_t>(item.st.st_size), sha});
        }
        std::string signedList = FormatReleaseBody(list);
        // The body is set aside before signatures are appended, so with two keys both sign the
        // same text and neither covers the other's line.
        const std::string body = signedList;
        for (const auto& key : options.signingKeys)
            signedList += SignatureLine(body, key);
        result.signatures = options.signingKeys.size();
        const std::string file = (fs::path(output) / kReleaseListName).string();
        if (!platform::WriteFileAtomically(file, signedList, error))
            throw Error(Format(Tr("Unable to write %s"), {file}) + " (" + error + ")", ErrorKind::FileSystem);
    }
    // The list last: a server never offers a list whose files are not all there.
    if (!platform::WriteFileAtomically((fs::path(output) / "tnfiles.lst").string(), manifest, error))
        throw Error(Format(Tr("Unable to write %s"), {(fs::path(output) / "tnfiles.lst").string()}) + " (" + error +
                        ")",
                    ErrorKind::FileSystem);
    return result;
}

} // namespace qx::update
