#include "update/downloads.h"

#include "common/dates.h"
#include "common/fileops.h"
#include "common/messages.h"
#include "common/system.h"
#include "common/text.h"
#include "platform/folder_index.h"
#include "update/compare.h"
#include "update/install_texts.h"

#include <unistd.h>

namespace qx::update {

namespace {

void Status(RunContext& ctx, const std::string& text, int index, int count)
{
    if (ctx.reporter)
        ctx.reporter->SetStatus(text, index, count);
}

} // namespace

void RemoveStaleTemporaries(const std::string& updatesPath)
{
    // Our temporary names: "." + name + "." + pid + "-" + n + ".tmp".
    for (const auto& e : platform::ReadFolder(RemoveBackslash(updatesPath))) {
        if (e.kind != platform::EntryKind::File || !e.hidden || e.name.size() < 6 ||
            e.name.compare(e.name.size() - 4, 4, ".tmp") != 0)
            continue;
        ::unlink((AddBackslash(updatesPath) + e.name).c_str());
    }
}

Manifest DownloadFileList(RunContext& ctx, Downloader& downloader, TransferObserver& observer)
{
    Status(ctx, Format(Tr("Downloading files list from %s"), {ctx.downloadURL}), 0, 0);
    const std::string name = "tnfiles.lst";
    EraseFiles(ctx.updatesPath + name); // a stale list must not stand in for the host's
    const Downloader::Body body = downloader.Fetch(name, 0, -1, observer);
    downloader.Place(body, name, 0);
    return Manifest::Load(ctx.updatesPath + name, ctx.folders);
}

void DownloadUpdates(Manifest& manifest, const std::vector<int>& selected, RunContext& ctx, Downloader& downloader,
                     TransferObserver& observer)
{
    if (selected.empty())
        return;
    const int total = static_cast<int>(selected.size());
    Status(ctx, Format(Tr("Downloading %s files(s)"), {std::to_string(total)}), 0, 0);
    for (int i = 0; i < total; ++i) {
        if (ctx.Cancelled())
            break;
        ManifestEntry& e = manifest.Entries()[static_cast<std::size_t>(selected[static_cast<std::size_t>(i)])];
        if (e.size == -1) {
            e.state = EntryState::Skipped;
            ShowMsg(Format(Tr("%s does not have a valid size. File will be skipped."), {e.name}), kMsgError);
            continue;
        }
        if (e.name == "QUARTZPANE2._DLL" && !IsVistaOrLater()) {
            Status(ctx, Tr("Skipping QuartzPane2.dll"), i + 1, total);
            continue;
        }
        Status(ctx, Format(Tr("Downloading %s"), {e.name}), i + 1, total);
        // Whatever stood under the name before is replaced by this download.
        EraseFiles(ctx.updatesPath + e.name);
        // A body longer than the manifest's size is cut off; it cannot match.
        Downloader::Body body = downloader.Fetch(e.name, e.size, e.size, observer);
        if (body.oversize || body.size != e.size) {
            Downloader::Discard(body);
            Status(ctx, Format(Tr("File size mismatch - will try downloading %s again"), {e.name}), 0, 0);
            body = downloader.Fetch(e.name, e.size, e.size, observer);
            if (body.oversize || body.size != e.size) {
                Downloader::Discard(body);
                throw Error(Tr("File size mismatch - download aborted"));
            }
        }
        const std::int32_t stamp =
            e.utcStamp != 0 ? DateTimeToDosStamp(UTCToLocal(DosStampToDateTime(e.utcStamp))) : e.stamp;
        downloader.Place(body, e.name, stamp);
        e.state = EntryState::Downloaded;
    }
}

} // namespace qx::update
