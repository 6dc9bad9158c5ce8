/*
 * Lets an update go ahead only when its content list carries a signature by one of the site's own
 * keys. The list comes back to the caller only after it has passed, in this order, parsing, the
 * signature check, the comparison with the release asked for and the comparison of publication
 * dates. It then decides which files already waiting in the updates folder may stay. A small ini
 * record of the last installed release feeds the date comparison of the next run, and forgetting
 * it opens the way to an older release.
 */
#include "update/signed_release.h"

#include "common/text.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/ini_file.h"
#include "update/base/install_texts.h"
#include "update/site/site_folder.h"
#include "update/site/staged_file.h"
#include "update/site/tree_owner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

namespace {

// The refusals about the list's presence, size, form and signature go through here, so they open
// with the same sentence and differ only in the reason in parentheses.
std::string NotSigned(const std::string& version, const std::string& build, const std::string& reason)
{
    return Format(Tr("The update %s build %s is not signed by a key this site trusts"), {version, build}) + " (" +
           reason + ")";
}

// The bytes of a fetched body; the body is discarded.
std::string TakeBody(const Downloader::Body& body)
{
    // Without a folder handle, AT_FDCWD makes openat treat the name as an ordinary path.
    const int at = body.folder ? body.folder->Get() : AT_FDCWD;
    // O_NOFOLLOW makes the open fail on a symbolic link under the temporary name; the text then
    // stays empty and goes to the parser like that.
    platform::UniqueFd fd(::openat(at, body.tempFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    if (fd) {
        text.resize(static_cast<std::size_t>(body.size));
        const ssize_t n = ::pread(fd.Get(), text.data(), text.size(), 0);
        // Cuts the buffer to the bytes that arrived: a short read keeps its part, a failed one
        // (-1) leaves nothing, so no zero padding reaches the parser.
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    Downloader::Discard(body);
    return text;
}

} // namespace

std::vector<PublicKey> TrustedUpdateKeys()
{
    const std::string setting = platform::Deployment().Get("UpdateKeys");
    // A parse error knows only the key text, so it is raised again with the name of the deployment
    // file the administrator has to edit.
    try {
        return ParsePublicKeys(setting);
    } catch (const Error& e) {
        throw Error(
            Format(Tr("The setting UpdateKeys in %s is not valid: %s"), {platform::Deployment().File(), e.what()}),
            ErrorKind::Setting);
    }
}

ReleaseList FetchVerifiedReleaseList(RunContext& ctx, Downloader& downloader, TransferObserver& observer,
                                     const std::vector<PublicKey>& keys, const std::string& version,
                                     const std::string& build, bool allowDowngrade)
{
    const std::string url = downloader.BaseURL() + kReleaseListName;
    if (ctx.services.reporter)
        ctx.services.reporter->SetStatus(
            Format(Tr("Checking the signature of the update %s build %s"), {version, build}), 0, 0);
    Downloader::Body body;
    try {
        body = downloader.Fetch(kReleaseListName, 0, kMaxReleaseListBytes, observer);
    } catch (const Error& e) {
        // 404 and 410 say that the host has no list, which is a refusal. Other failures pass on
        // unchanged, so that a network problem is not reported as a missing signature.
        if (e.Kind() == ErrorKind::Http && (e.Code() == 404 || e.Code() == 410))
            throw Error(NotSigned(version, build, Format(Tr("the host has no signed content list %s"), {url})),
                        ErrorKind::Refused);
        throw;
    }
    // This path never reaches TakeBody, which otherwise discards the body, so it has to do that
    // itself.
    if (body.oversize) {
        Downloader::Discard(body);
        throw Error(NotSigned(version, build, Format(Tr("the signed content list %s is too large"), {url})),
                    ErrorKind::Refused);
    }
    const std::string text = TakeBody(body);
    ParsedReleaseList parsed;
    try {
        parsed = ParseReleaseList(text);
    } catch (const Error& e) {
        throw Error(NotSigned(version, build, e.what()), ErrorKind::Refused);
    }
    // Comes before a field of the list is compared: version, build and publication date mean
    // nothing until the signature vouches for them.
    if (!SignedByOneOf(parsed, keys))
        throw Error(NotSigned(version, build, Tr("no signature in its content list is by a key in UpdateKeys")),
                    ErrorKind::Refused);
    const ReleaseList& list = parsed.list;
    // A genuine signature can belong to another release's list, so the names must match too. They
    // are compared as text: "1.0" and "1.00" differ.
    if (list.version != version || list.build != build)
        throw Error(Format(Tr("The signed content list %s is for the update %s build %s, not for %s build %s"),
                           {url, list.version, list.build, version, build}),
                    ErrorKind::Refused);
    const InstalledRelease last = LoadInstalledRelease(ctx);
    // Strictly older is refused, equal passes, so the same release can be installed again. With
    // 2000 recorded, a list published at 1999 is refused and one at 2000 accepted; with no record
    // the limit is 0.
    if (!allowDowngrade && list.published < last.published)
        throw Error(Format(Tr("The update %s build %s was published before the update this site installed last "
                              "(%s build %s) and is refused: an old release cannot roll the site back. An "
                              "administrator can allow it with qxdiag update --allow-downgrade"),
                           {version, build, last.version, last.build}),
                    ErrorKind::Refused);
    return parsed.list;
}

std::vector<std::string> DropUnverifiedWaitingFiles(const Manifest& manifest, const ReleaseList& list, RunContext& ctx)
{
    std::vector<std::string> dropped;
    const platform::SharedFolder updates = SiteOf(ctx).Find(ctx.inputs.UpdatesPath());
    if (!updates)
        return dropped;
    for (const std::string& name : ListFolderCleaning(*updates)) {
        // Dot names and TNFILES.LST, in whatever case it is written, are not judged here and stay.
        if (name.empty() || name[0] == '.' || UpperText(name) == "TNFILES.LST")
            continue;
        const int e = manifest.FindManifestEntry(name);
        if (e < 0)
            continue; // not an update: left alone, as without keys
        // Null when the manifest names the file but the signed list does not; such a file is
        // dropped like one with wrong content.
        const ReleaseFile* wanted = list.Find(name);
        // O_NONBLOCK keeps the open from hanging on a pipe put under the name. A link is not
        // followed: the open fails, and the unlink below removes the link, not its target.
        platform::UniqueFd fd(::openat(updates->Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        // The order matters: the null and handle tests guard what follows, and the cheap size
        // comparison spares hashing a file that cannot match.
        const bool good = wanted && fd && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
                          st.st_size == wanted->size && Sha256OfFile(fd.Get()) == wanted->sha256;
        if (good)
            continue;
        // The content is no longer needed, so the handle is closed before the name goes. A name
        // that has vanished meanwhile also counts as dropped.
        fd.Reset();
        // A folder under the name is no update either; it stays, and the download then fails.
        if (::unlinkat(updates->Get(), name.c_str(), 0) == 0 || errno == ENOENT)
            dropped.push_back(name);
    }
    return dropped;
}

InstalledRelease LoadInstalledRelease(RunContext& ctx)
{
    InstalledRelease r;
    const platform::SharedFolder updates = SiteOf(ctx).Find(ctx.inputs.UpdatesPath());
    std::string text;
    // No folder or no readable record gives the default, with empty names and a date of 0.
    if (!updates || !updates->ReadWhole(kInstalledReleaseName, text))
        return r;
    r.version = platform::FindProfileValue(text, "Release", "Version").value_or("");
    r.build = platform::FindProfileValue(text, "Release", "Build").value_or("");
    const std::string published = platform::FindProfileValue(text, "Release", "Published").value_or("0");
    r.published = std::atoll(published.c_str());
    return r;
}

void RememberInstalledRelease(RunContext& ctx, const ReleaseList& list)
{
    const platform::SharedFolder updates = SiteOf(ctx).Open(ctx.inputs.UpdatesPath(), true);
    // Section and key names must stay the same as those LoadInstalledRelease looks up.
    const std::string text = "[Release]\nVersion=" + list.version + "\nBuild=" + list.build +
                             "\nPublished=" + std::to_string(list.published) + "\n";
    // A nonzero result is an errno value, used for both the text and the error's code.
    if (const int err = updates->ReplaceWhole(kInstalledReleaseName, text))
        throw Error(Format(Tr("Unable to write %s"), {ctx.inputs.UpdatesPath() + kInstalledReleaseName}) + " (" +
                        std::strerror(err) + ")",
                    ErrorKind::FileSystem, err);
}

bool ForgetInstalledRelease(const std::string& rootPath)
{
    const platform::SharedFolder top = OpenOwnedFolder(RemoveBackslash(rootPath));
    const platform::SharedFolder updates =
        top ? platform::OpenShared(top, "bin/updates", platform::LinkPolicy::NeverFollow, false)
            : platform::SharedFolder();
    if (!updates)
        return true;
    const int err = updates->RemoveFile(kInstalledReleaseName);
    // A record that was not there is as good as one removed.
    return err == 0 || err == ENOENT;
}

std::string ContentMismatchRetryText(const std::string& name)
{
    return Format(Tr("%s does not match the signed content list - will try downloading it again"), {name});
}

// For the attempt after which the download gives up; the retry text above announces another one.
std::string ContentMismatchText(const std::string& name)
{
    return Format(Tr("%s does not match the signed content list - download aborted"), {name});
}

} // namespace qx::update
