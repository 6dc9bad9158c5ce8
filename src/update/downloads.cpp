#include "update/downloads.h"

#include "common/dates.h"
#include "common/fileops.h"
#include "common/messages.h"
#include "common/system.h"
#include "common/text.h"
#include "platform/folder_index.h"
#include "update/base/install_texts.h"
#include "update/compare.h"
#include "update/fetch/release_signature.h"
#include "update/signed_release.h"
#include "update/site/site_folder.h"

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace qx::update {

namespace {

void Status(RunContext& ctx, const std::string& text, int index, int count)
{
    if (ctx.services.reporter)
        ctx.services.reporter->SetStatus(text, index, count);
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
    const platform::Folder folder = platform::Folder::OpenPath(updatesPath);
    if (folder)
        RemoveStaleTemporaries(folder);
}

void RemoveStaleTemporaries(const platform::Folder& updates)
{
    // Hidden ".tmp" files: the downloader's and the stager's. Their writers
    // hold their locks while they write; one whose lock can be taken is left
    // from an interrupted run, whatever process ids say.
    std::vector<std::string> stale;
    for (const auto& entry : updates.List()) {
        const std::string& name = entry.name;
        if (name.size() < 6 || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        platform::UniqueFd fd(::openat(updates.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0)
            stale.push_back(name);
    }
    for (const auto& name : stale)
        ::unlinkat(updates.Get(), name.c_str(), 0);
}

Manifest FetchManifest(Downloader& downloader, TransferObserver& observer, const InstallFolders& folders,
                       const std::string& expectedSha256)
{
    const std::string name = "tnfiles.lst";
    // Cut beyond the largest list that is read at all.
    const Downloader::Body body = downloader.Fetch(name, 0, kMaxManifestBytes, observer);
    if (body.oversize) {
        Downloader::Discard(body);
        throw Error(Format(Tr("The update list %s is larger than %s MB and was refused"),
                           {downloader.BaseURL() + name, std::to_string(kMaxManifestBytes >> 20)}),
                    ErrorKind::Refused);
    }
    if (!expectedSha256.empty() && body.sha256 != expectedSha256) {
        Downloader::Discard(body);
        throw Error(Format(Tr("The update list %s does not match the signed content list of this update"),
                           {downloader.BaseURL() + name}),
                    ErrorKind::Refused);
    }
    downloader.Place(body, name, 0);
    if (body.folder)
        return Manifest::LoadAt(body.folder->Get(), name, folders);
    return Manifest::Load(AddBackslash(downloader.Folder()) + name, folders);
}

void RemovePartialDownloads(const platform::Folder& updates)
{
    auto endsWith = [](const std::string& name, const std::string& tail) {
        return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    std::vector<std::string> gone;
    for (const auto& entry : updates.List()) {
        const std::string& name = entry.name;
        if (name.size() > 1 && name[0] == '.' && (endsWith(name, ".partial") || endsWith(name, ".partial.info")) &&
            entry.kind == platform::EntryKind::File)
            gone.push_back(name);
    }
    for (const auto& name : gone)
        ::unlinkat(updates.Get(), name.c_str(), 0);
}

Manifest DownloadFileList(RunContext& ctx, Downloader& downloader, TransferObserver& observer)
{
    Status(ctx, Format(Tr("Downloading files list from %s"), {ctx.inputs.DownloadURL()}), 0, 0);
    const std::string name = "tnfiles.lst";
    // A stale list must not stand in for the host's.
    const platform::SharedFolder updates = SiteOf(ctx).Open(ctx.inputs.UpdatesPath(), true);
    ::unlinkat(updates->Get(), updates->NameNoCase(name).c_str(), 0);
    return FetchManifest(downloader, observer, ctx.inputs.folders,
                         ctx.release ? ctx.release->listSha256 : std::string());
}

void DownloadUpdates(Manifest& manifest, const std::vector<int>& selected, RunContext& ctx, Downloader& downloader,
                     TransferObserver& observer)
{
    if (selected.empty())
        return;
    const int total = static_cast<int>(selected.size());
    Status(ctx, Format(Tr("Downloading %s file(s)"), {std::to_string(total)}), 0, 0);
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
    if (!ctx.Cancelled()) {
        // Every file arrived: what is left belongs to no file of this run.
        if (const platform::SharedFolder updates = SiteOf(ctx).Find(ctx.inputs.UpdatesPath()))
            RemovePartialDownloads(*updates);
    }
}

namespace {

void DownloadEach(Manifest& manifest, const std::vector<int>& selected, RunContext& ctx, Downloader& downloader,
                  TransferObserver& observer, Placements& placements)
{
    const int total = static_cast<int>(selected.size());
    platform::SharedFolder updates;
    std::unordered_map<std::string, std::string> present; // upper-cased name -> spelling on disk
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
        // Whatever stood under the name, in any spelling, is replaced by this download.
        if (!updates) {
            updates = SiteOf(ctx).Open(ctx.inputs.UpdatesPath(), true);
            for (auto& name : ListFolderCleaning(*updates))
                present.emplace(UpperText(name), std::move(name));
        }
        if (const auto it = present.find(UpperText(e.name)); it != present.end()) {
            ::unlinkat(updates->Get(), it->second.c_str(), 0);
            present.erase(it);
        }
        // On a site that pins keys the content must be the signed one too; a
        // file the signed list does not name, or names with another size, is
        // refused without fetching it.
        const ReleaseFile* signedFile = ctx.release ? ctx.release->Find(e.name) : nullptr;
        if (ctx.release && (!signedFile || signedFile->size != e.size))
            throw Error(ContentMismatchText(e.name), ErrorKind::Refused);
        // A body longer than the manifest's size is cut off; it cannot match.
        const std::int32_t version = e.utcStamp != 0 ? e.utcStamp : e.stamp;
        Downloader::Body body = downloader.Fetch(e.name, e.size, e.size, observer, version);
        auto contentDiffers = [&] {
            return ctx.release && (!signedFile || signedFile->size != body.size || signedFile->sha256 != body.sha256);
        };
        if (body.oversize || body.size != e.size) {
            Downloader::Discard(body);
            Status(ctx, Format(Tr("File size mismatch - will try downloading %s again"), {e.name}), 0, 0);
            body = downloader.Fetch(e.name, e.size, e.size, observer, version);
            if (body.oversize || body.size != e.size) {
                Downloader::Discard(body);
                throw Error(Tr("File size mismatch - download aborted"), ErrorKind::Refused);
            }
        } else if (contentDiffers()) {
            Downloader::Discard(body);
            Status(ctx, ContentMismatchRetryText(e.name), 0, 0);
            body = downloader.Fetch(e.name, e.size, e.size, observer, version);
        }
        if (contentDiffers()) {
            Downloader::Discard(body);
            throw Error(ContentMismatchText(e.name), ErrorKind::Refused);
        }
        const std::int32_t stamp =
            e.utcStamp != 0 ? DateTimeToDosStamp(UTCToLocal(DosStampToDateTime(e.utcStamp))) : e.stamp;
        placements.Add(body, e, stamp);
    }
}

} // namespace

} // namespace qx::update
