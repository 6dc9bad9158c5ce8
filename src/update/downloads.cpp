#include "update/downloads.h"

#include "common/dates.h"
#include "common/fileops.h"
#include "common/messages.h"
#include "common/system.h"
#include "common/text.h"
#include "platform/folder_index.h"
#include "update/compare.h"
#include "update/install_texts.h"

#include <csignal>
#include <unistd.h>

namespace qx::update {

namespace {

void Status(RunContext& ctx, const std::string& text, int index, int count)
{
    if (ctx.reporter)
        ctx.reporter->SetStatus(text, index, count);
}

// Files that arrived complete wait under their temporary names until they are
// on the disk, then take their names, a batch at a time: a power loss can
// never leave a torn file under a real name, and a run of many small files
// pays for one flush per batch instead of one per file.
class Placements {
public:
    explicit Placements(Downloader& downloader) : downloader_(downloader) {}
    ~Placements()
    {
        for (const auto& p : pending_)
            Downloader::Discard(p.body);
    }
    void Add(const Downloader::Body& body, ManifestEntry& entry, std::int32_t stamp)
    {
        pending_.push_back({body, &entry, stamp});
        bytes_ += body.size;
        if (pending_.size() >= kBatchFiles || bytes_ >= kBatchBytes)
            Commit();
    }
    void Commit()
    {
        if (pending_.empty())
            return;
        downloader_.SyncFolder();
        std::vector<Pending> batch;
        batch.swap(pending_);
        bytes_ = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            try {
                downloader_.Place(batch[i].body, batch[i].entry->name, batch[i].stamp);
            } catch (...) {
                for (std::size_t j = i + 1; j < batch.size(); ++j)
                    Downloader::Discard(batch[j].body);
                throw;
            }
            batch[i].entry->state = EntryState::Downloaded;
        }
    }

private:
    static constexpr std::size_t kBatchFiles = 200;
    static constexpr std::int64_t kBatchBytes = 64 << 20;
    struct Pending {
        Downloader::Body body;
        ManifestEntry* entry;
        std::int32_t stamp;
    };
    Downloader& downloader_;
    std::vector<Pending> pending_;
    std::int64_t bytes_ = 0;
};

void DownloadEach(Manifest& manifest, const std::vector<int>& selected, RunContext& ctx, Downloader& downloader,
                  TransferObserver& observer, Placements& placements);

} // namespace

void RemoveStaleTemporaries(const std::string& updatesPath)
{
    // Our temporary names: "." + name + "." + pid + "-" + n + ".tmp". Those of
    // a process that still runs (another run at this moment) are left alone.
    for (const auto& e : platform::ReadFolder(RemoveBackslash(updatesPath))) {
        if (e.kind != platform::EntryKind::File || !e.hidden || e.name.size() < 6 ||
            e.name.compare(e.name.size() - 4, 4, ".tmp") != 0)
            continue;
        const std::size_t dash = e.name.rfind('-');
        const std::size_t dot = e.name.rfind('.', dash == std::string::npos ? 0 : dash);
        if (dash != std::string::npos && dot != std::string::npos && dot + 1 < dash) {
            std::int32_t pid = 0;
            if (ParseInt32(e.name.substr(dot + 1, dash - dot - 1), pid) && pid > 0 && pid != ::getpid() &&
                ::kill(pid, 0) == 0)
                continue;
        }
        ::unlink((AddBackslash(updatesPath) + e.name).c_str());
    }
}

void RemovePartialDownloads(const std::string& updatesPath)
{
    auto endsWith = [](const std::string& name, const std::string& tail) {
        return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const auto& e : platform::ReadFolder(RemoveBackslash(updatesPath))) {
        if (e.kind == platform::EntryKind::File && e.hidden &&
            (endsWith(e.name, ".partial") || endsWith(e.name, ".partial.info")))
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
    Placements placements(downloader);
    try {
        DownloadEach(manifest, selected, ctx, downloader, observer, placements);
    } catch (...) {
        // What arrived complete before the failure stays for the next run.
        try {
            placements.Commit();
        } catch (...) {
        }
        throw;
    }
    placements.Commit();
    if (!ctx.Cancelled())
        RemovePartialDownloads(ctx.updatesPath); // every file arrived: what is left belongs to no file of this run
}

namespace {

void DownloadEach(Manifest& manifest, const std::vector<int>& selected, RunContext& ctx, Downloader& downloader,
                  TransferObserver& observer, Placements& placements)
{
    const int total = static_cast<int>(selected.size());
    for (int i = 0; i < total; ++i) {
        if (ctx.Cancelled())
            break;
        ManifestEntry& e = manifest.Entries()[static_cast<std::size_t>(selected[static_cast<std::size_t>(i)])];
        if (e.size == -1) {
            e.state = EntryState::Skipped;
            ShowMsg(Format(Tr("%s does not have a valid size. File will be skipped."), {e.name}), kMsgError);
            continue;
        }
        Status(ctx, Format(Tr("Downloading %s"), {e.name}), i + 1, total);
        // Whatever stood under the name before is replaced by this download.
        EraseFiles(ctx.updatesPath + e.name);
        // A body longer than the manifest's size is cut off; it cannot match.
        const std::int32_t version = e.utcStamp != 0 ? e.utcStamp : e.stamp;
        Downloader::Body body = downloader.Fetch(e.name, e.size, e.size, observer, version);
        if (body.oversize || body.size != e.size) {
            Downloader::Discard(body);
            Status(ctx, Format(Tr("File size mismatch - will try downloading %s again"), {e.name}), 0, 0);
            body = downloader.Fetch(e.name, e.size, e.size, observer, version);
            if (body.oversize || body.size != e.size) {
                Downloader::Discard(body);
                throw Error(Tr("File size mismatch - download aborted"));
            }
        }
        const std::int32_t stamp =
            e.utcStamp != 0 ? DateTimeToDosStamp(UTCToLocal(DosStampToDateTime(e.utcStamp))) : e.stamp;
        placements.Add(body, e, stamp);
    }
}

} // namespace

} // namespace qx::update
