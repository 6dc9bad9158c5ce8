#pragma once
#include "update/base/run_context.h"
#include "update/fetch/downloader.h"
#include "update/fetch/release_signature.h"
#include "update/manifest.h"

#include <string>
#include <vector>

namespace qx::update {

// The keys a site trusts for its updates: the deployment setting UpdateKeys.
// Empty when the site pins none (updates are then not signature-checked).
// Raises qx::Error (ErrorKind::Setting) for a key that cannot be read.
std::vector<PublicKey> TrustedUpdateKeys();

// The first transfer of a run on a site that pins keys: fetches the signed
// content list and checks that one of `keys` signed it, that it is for
// `version` and `build`, and that it was not published before the release
// the site installed last (unless `allowDowngrade`). Raises qx::Error
// (ErrorKind::Refused) with a text for people otherwise; nothing else has
// been downloaded then.
ReleaseList FetchVerifiedReleaseList(RunContext& ctx, Downloader& downloader, TransferObserver& observer,
                                     const std::vector<PublicKey>& keys, const std::string& version,
                                     const std::string& build, bool allowDowngrade);

// Files waiting in the updates folder from an earlier run (or put there by
// somebody else) are used only when their content is what the list names:
// any other file the manifest names is removed, so it is fetched again.
// Returns the names removed.
std::vector<std::string> DropUnverifiedWaitingFiles(const Manifest& manifest, const ReleaseList& list, RunContext& ctx);

// The release a site installed last, recorded at the end of a run that
// applied a verified list; "published" is 0 when none is recorded.
inline constexpr const char* kInstalledReleaseName = "qxrelease.ini";
struct InstalledRelease {
    std::string version, build;
    std::int64_t published = 0;
};
InstalledRelease LoadInstalledRelease(RunContext& ctx);
void RememberInstalledRelease(RunContext& ctx, const ReleaseList& list);
// Forgets it, so that the next run accepts an older release (after a rollback).
// False when a record stays.
bool ForgetInstalledRelease(const std::string& rootPath);

// The failure texts of a file whose content is not the signed one.
std::string ContentMismatchRetryText(const std::string& name);
std::string ContentMismatchText(const std::string& name);

} // namespace qx::update
