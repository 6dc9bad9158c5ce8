#pragma once
#include "platform/folder.h"
#include "update/base/run_context.h"
#include "update/fetch/downloader.h"
#include "update/manifest.h"

namespace qx::update {

// Fetches "tnfiles.lst" into the updates folder (no size check, no stamp) and
// loads it; a manifest with an unsafe line is refused here, before anything
// else is downloaded or changed.
Manifest DownloadFileList(RunContext& ctx, Downloader& downloader, TransferObserver& observer);

// Downloads the selected entries into the updates folder, in manifest order.
// Each file must arrive with the manifest's size (one retry); it is stamped
// with the host's time and only then stands under its name. Entries without a
// valid size are reported and skipped. Stops before a file once cancelled.
void DownloadUpdates(Manifest& manifest, const std::vector<int>& selected, RunContext& ctx, Downloader& downloader,
                     TransferObserver& observer);

// Removes temporary files that an interrupted run left in the updates folder.
void RemoveStaleTemporaries(const std::string& updatesPath);
void RemoveStaleTemporaries(const platform::Folder& updates);

// Fetches "tnfiles.lst" into the downloader's folder and loads it; a list
// larger than kMaxManifestBytes is refused before it is stored, and so is
// one whose SHA-256 is not `expectedSha256` when that is given (the
// downloader must hash bodies then).
Manifest FetchManifest(Downloader& downloader, TransferObserver& observer, const InstallFolders& folders,
                       const std::string& expectedSha256 = {});

// Removes the partial bodies of interrupted large downloads (kept for resuming).
void RemovePartialDownloads(const platform::Folder& updates);

} // namespace qx::update
