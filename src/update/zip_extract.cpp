/*
 * Unpacks a zip archive into a folder without letting an entry land outside it. Both entry points
 * open the archive and hand it to one extractor, which first surveys the entries for disk space
 * and links, then writes them one by one. Files are staged under temporary names through a cache
 * of open folders and put in place in batches, after their data has been flushed. A failure that
 * concerns one entry is noted and the rest goes on; the failure of the highest entry index is
 * raised at the end, so an error can follow a mostly complete extraction.
 */
#include "update/zip_extract.h"

#include "platform/error.h"
#include "platform/unicode.h"
#include "platform/win_error.h"
#include "update/base/file_steps.h"
#include "update/base/install_texts.h"
#include "update/site/safe_copy.h"
#include "update/site/site_folder.h"
#include "update/site/staged_file.h"
#include "update/zip_library.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>

namespace qx::update {

// Splits on both slash kinds and drops empty and "." parts: "a//./b\c.txt" gives a, b, c.txt. A
// ".." refuses the name wherever it stands, even in "a/../b", which would stay inside. "./" passes
// with no parts and folder set, meaning the destination itself, while "." alone is refused as
// empty. A caller must look at refusal before it uses parts.
EntryPath CheckEntryName(std::string_view name)
{
    EntryPath out;
    if (name.empty()) {
        out.refusal = "empty";
        return out;
    }
    const char first = name[0];
    const bool drive =
        name.size() >= 2 && name[1] == ':' && ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'));
    if (first == '/' || first == '\\' || drive) {
        out.refusal = "absolute";
        return out;
    }
    std::size_t pos = 0;
    // The bound is <= so that a trailing separator yields one last empty part, which is dropped;
    // pos then passes the size and ends the loop.
    while (pos <= name.size()) {
        std::size_t end = name.find_first_of("/\\", pos);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view part = name.substr(pos, end - pos);
        if (part == "..") {
            out.parts.clear();
            out.refusal = "parent";
            return out;
        }
        if (!part.empty() && part != ".")
            out.parts.emplace_back(part);
        pos = end + 1;
    }
    const char last = name.back();
    out.folder = last == '/' || last == '\\';
    if (out.parts.empty() && !out.folder)
        out.refusal = "empty";
    return out;
}

namespace {

// A failure of one entry: the extraction goes on without it. Its kind and
// numbers become those of the run's error when it is the last one.
struct EntryFailure {
    // Thrown by value and not derived from std::exception, so the handlers for Error and
    // std::exception let it through; Extractor::Run catches it.
    std::string text;
    ErrorKind kind = ErrorKind::Format;
    int code = 0;    // errno for FileSystem
    int winCode = 0; // the number the text shows, for FileSystem
};

// The real path of a folder held open.
std::string FolderPath(int fd)
{
    char buf[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf - 1);
    // readlink writes no terminating zero, so the length comes from n. An empty result means the
    // path could not be read, which Inside treats as outside.
    return n > 0 && buf[0] == '/' ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The failure of a system call for `entry`.
EntryFailure SystemFailure(const std::string& entry, int err)
{
    const int winCode = platform::WinErrorFromErrno(err);
    return {Format(Tr("Unable to extract %s. Error=%s"), {entry, std::to_string(winCode)}), ErrorKind::FileSystem, err,
            winCode};
}

// The destination folder and the folders below it that entries go to, each
// held open. Folders are entered without following links, except links that
// resolve inside the destination; names match existing entries without
// regard to case.
class DestinationTree {
public:
    struct Node {
        platform::SharedFolder handle;
        std::string path; // for resolving links and for messages
        // Tells Batch which file system a staged file lies on, as a folder below the root may be a
        // mount point.
        dev_t device = 0;
        bool listed = false;
        // Upper-cased name to the spelling on disk. emplace keeps the first spelling when two
        // names differ only in case.
        std::unordered_map<std::string, std::string> byUpper;
    };

    DestinationTree(int folderFd, const std::string& folder)
    {
        // Opening "." gives the tree a descriptor of its own, so the caller keeps ownership of
        // folderFd.
        platform::UniqueFd fd(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        realBase_ = fd ? FolderPath(fd.Get()) : std::string();
        if (!fd || realBase_.empty()) {
            // When the folder opened but its path could not be read, errno may be stale, so ENOENT
            // is reported instead.
            const int err = fd ? ENOENT : errno;
            const int winCode = platform::WinErrorFromErrno(err, folder);
            throw Error(Format(Tr("Unable to open the folder %s. Error=%s"), {folder, std::to_string(winCode)}),
                        ErrorKind::FileSystem, err, winCode);
        }
        root_.handle = std::make_shared<platform::Folder>(std::move(fd));
        root_.path = realBase_;
        struct stat st {};
        ::fstat(root_.handle->Get(), &st);
        root_.device = st.st_dev;
    }

    int RootFd() const { return root_.handle->Get(); }
    const platform::Folder& RootFolder() const { return *root_.handle; }
    const std::string& RootPath() const { return realBase_; }

    // The folder holding parts[0..count), created as needed.
    Node& Folder(const std::vector<std::string>& parts, std::size_t count, const std::string& entry)
    {
        // Forget held folders now and then (staged files keep their own
        // handles); never in the middle of a walk, which holds its parents.
        if (nodes_.size() >= kMaxOpenFolders)
            nodes_.clear();
        // Nodes are cached under the upper-cased path so far: {"Bin", "Sub"} looks up "BIN/" and
        // then "BIN/SUB/", so entries spelled differently share one folder. The nodes live behind
        // unique_ptr, which keeps a returned reference valid while the map grows, but the next
        // call to this method may clear the map and end it. With count 0 the root is returned.
        Node* node = &root_;
        std::string key;
        for (std::size_t i = 0; i < count; ++i) {
            key += platform::Utf8Upper(parts[i]);
            key += '/';
            auto it = nodes_.find(key);
            if (it == nodes_.end()) {
                auto child = std::make_unique<Node>(Enter(*node, parts[i], entry));
                it = nodes_.emplace(key, std::move(child)).first;
            }
            node = it->second.get();
        }
        return *node;
    }

    // The existing name in `node` that equals `name` without regard to case, or `name`.
    std::string RealName(Node& node, const std::string& name)
    {
        List(node);
        const auto it = node.byUpper.find(platform::Utf8Upper(name));
        return it == node.byUpper.end() ? name : it->second;
    }

    // A folder is listed once, so names made later must be added here; otherwise a later entry
    // that differs only in case would get a second file or folder.
    void Remember(Node& node, const std::string& name) { node.byUpper.emplace(platform::Utf8Upper(name), name); }

private:
    static constexpr std::size_t kMaxOpenFolders = 256;

    void List(Node& node)
    {
        if (node.listed)
            return;
        node.listed = true;
        for (auto& name : ListFolderCleaning(*node.handle))
            node.byUpper.emplace(platform::Utf8Upper(name), std::move(name));
    }

    bool Inside(const std::string& real) const
    {
        // A plain prefix test would take "/srv/site2" for a part of "/srv/site"; the character
        // after the prefix must therefore be a slash. A base of "/" already ends in one and needs
        // its own case.
        return real == realBase_ ||
               (real.size() > realBase_.size() && real.compare(0, realBase_.size(), realBase_) == 0 &&
                (realBase_ == "/" || real[realBase_.size()] == '/'));
    }

    // Opens one child folder, making it when absent. It is opened relative to the parent's
    // descriptor, so renaming a folder higher up cannot redirect the walk.
    Node Enter(Node& parent, const std::string& part, const std::string& entry)
    {
        const std::string name = RealName(parent, part);
        const int dir = parent.handle->Get();
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Node child;
        child.path = parent.path + "/" + name;
        platform::UniqueFd fd(::openat(dir, name.c_str(), flags));
        if (!fd && errno == ENOENT) {
            // EEXIST is no failure: somebody made the name in the meantime, and the second openat
            // decides whether it is a usable folder.
            if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST)
                throw SystemFailure(entry, errno);
            FileStep();
            Remember(parent, name);
            fd = platform::UniqueFd(::openat(dir, name.c_str(), flags));
        }
        // Either error can come from a link under these flags, and ENOTDIR from a plain file as
        // well, so fstatat looks at the name itself to tell them apart.
        if (!fd && (errno == ELOOP || errno == ENOTDIR)) {
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
                throw SystemFailure(entry, ENOTDIR);
            // A link is entered only when it is trusted and leads to a folder inside the destination.
            try {
                fd = OpenTrusted(*parent.handle, {name}, false, parent.path).Release();
            } catch (const Error& e) {
                // A refused link costs this entry alone. Other errors pass on as Error, which Run
                // does not catch, and so end the extraction.
                if (e.Kind() != ErrorKind::LinkRefused)
                    throw;
                throw EntryFailure{e.what(), ErrorKind::Refused};
            }
            // Checked on the folder actually opened, not on the link's text, so the answer holds
            // for the descriptor used from here on.
            if (fd && !Inside(FolderPath(fd.Get())))
                throw EntryFailure{Format(Tr("%s lies outside the destination folder"), {entry}), ErrorKind::Refused};
        }
        if (!fd)
            throw SystemFailure(entry, errno);
        struct stat st {};
        ::fstat(fd.Get(), &st);
        child.device = st.st_dev;
        child.handle = std::make_shared<platform::Folder>(std::move(fd));
        return child;
    }

    std::string realBase_;
    Node root_;
    std::unordered_map<std::string, std::unique_ptr<Node>> nodes_;
};

// The failure to report: the one of the latest entry.
class FailureSlot {
public:
    void Record(std::uint64_t index, EntryFailure failure)
    {
        // Order goes by entry index and not by time, because a staged file may fail at the flush,
        // long after later entries were tried. If entry 7 was refused at once and entry 3 fails at
        // the flush, 7 stays the one reported.
        if (!set_ || index >= index_) {
            set_ = true;
            index_ = index;
            last_ = std::move(failure);
        }
    }
    bool Set() const { return set_; }
    const EntryFailure& Last() const { return last_; }

private:
    bool set_ = false;
    std::uint64_t index_ = 0;
    EntryFailure last_;
};

// Files written and parked under temporary names, put in place together after
// one flush per file system: syncing each file alone would cost a journal
// commit per file.
class Batch {
public:
    explicit Batch(FailureSlot& failures) : failures_(failures) {}

    void Add(std::uint64_t index, std::string entry, StagedFile file, dev_t device, std::uint64_t bytes)
    {
        // The file is moved in before the limits are tested, so the flush includes it. Many small
        // files reach the count first, a few large ones the byte limit.
        items_.push_back(Item{index, std::move(entry), std::move(file), device});
        bytes_ += bytes;
        if (items_.size() >= MaxFiles() || bytes_ >= kStagedBatchBytes)
            Flush();
    }

    // Data is flushed first, then the files get their final names, then the folders are synced.
    // Naming a file before its data is on disk could leave an incomplete file under the real name
    // after a power loss. A file that cannot be committed is recorded and the others go on.
    void Flush()
    {
        if (items_.empty())
            return;
        std::set<dev_t> synced;
        // insert succeeds for the first file of a device, so one flush serves the rest. After a
        // failed flush the device is taken out again, which lets the next file retry it; devices
        // still missing at the end get their files synced singly below.
        for (auto& item : items_)
            if (synced.insert(item.device).second && SyncFileSystem(item.file.Folder()->Get()) != 0)
                synced.erase(item.device);
        std::set<int> folders;
        for (auto& item : items_) {
            if (!synced.count(item.device)) {
                // No flush for the whole file system: sync this file alone.
                platform::UniqueFd fd(::openat(item.file.Folder()->Get(), item.file.TempName().c_str(),
                                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (fd)
                    ::fsync(fd.Get());
            }
            if (const int err = item.file.Commit(); err != 0)
                failures_.Record(item.index, SystemFailure(item.entry, err));
            else
                folders.insert(item.file.Folder()->Get());
        }
        // The set holds bare descriptor numbers that stay open through the items, so items_ may be
        // cleared only after this loop.
        for (const int folder : folders)
            SyncFolder(folder);
        items_.clear();
        bytes_ = 0;
    }

private:
    // Each waiting file holds its descriptor (and its lock): half of what the
    // process may open, at most 4096.
    static std::size_t MaxFiles()
    {
        static const std::size_t max = StagedBatchFiles(2, 4096);
        return max;
    }
    struct Item {
        std::uint64_t index;
        std::string entry;
        StagedFile file;
        dev_t device;
    };
    FailureSlot& failures_;
    std::vector<Item> items_;
    std::uint64_t bytes_ = 0;
};

struct ZipCloser {
    // zip_discard closes the archive without writing anything back, which suits one opened
    // read-only.
    void operator()(zip_t* z) const { Zip().zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { Zip().zip_fclose(f); }
};

// Survey is to be called before Run: it can still stop the extraction while the destination is
// unchanged.
class Extractor {
public:
    Extractor(zip_t* archive, DestinationTree& tree, ExtractObserver* observer, ExtractGuard* guard)
        : archive_(archive), tree_(tree), observer_(observer), guard_(guard), batch_(failures_), buffer_(kBufferSize),
          umask_(CurrentUmask())
    {}

    // Before a byte is written: room for every entry, and no untrusted link
    // on the way to any of them.
    void Survey(const std::string& shownArchive)
    {
        // Entries with an unreadable or refused name are passed over here without a word; Run
        // meets them again and records the failure.
        const zip_int64_t count = Zip().zip_get_num_entries(archive_, 0);
        std::uint64_t needed = 0;
        std::set<std::string> walked;
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<std::uint64_t>(i);
            const char* raw = Zip().zip_get_name(archive_, index, ZIP_FL_ENC_GUESS);
            if (!raw)
                continue;
            const EntryPath path = CheckEntryName(raw);
            if (!path.refusal.empty())
                continue;
            zip_stat_t st;
            Zip().zip_stat_init(&st);
            // An entry whose size is not stated adds nothing to the sum. Files that the guard will
            // leave out, or that replace existing ones, count in full.
            if (!path.folder && Zip().zip_stat_index(archive_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
                needed += st.size;
            // A file's last part is its own name and not a folder to walk. The subtraction can't
            // wrap, since a name without parts passes CheckEntryName only as a folder.
            const std::size_t depth = path.folder ? path.parts.size() : path.parts.size() - 1;
            std::string key;
            for (std::size_t p = 0; p < depth; ++p)
                key += platform::Utf8Upper(path.parts[p]) + "/";
            // Each parent path is checked once, whatever its case: "Bin/a.dll" and "bin/b.dll"
            // both give the key "BIN/".
            if (depth == 0 || !walked.insert(key).second)
                continue;
            const std::vector<std::string> parts(path.parts.begin(), path.parts.begin() + static_cast<long>(depth));
            OpenTrusted(tree_.RootFolder(), parts, false, tree_.RootPath()); // raises ErrorKind::LinkRefused
        }
        struct statvfs fs {};
        // If the free space can't be read, the check is skipped. f_bavail counts the blocks open
        // to ordinary users, without those reserved for root.
        if (::fstatvfs(tree_.RootFd(), &fs) == 0) {
            const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
            if (needed > free) {
                constexpr std::uint64_t mb = 1 << 20;
                // The need is rounded up and the free space down, so the message can't show equal
                // numbers: 5242881 bytes needed and 5242880 free read as 6 MB and 5 MB.
                throw Error(Format(Tr("Not enough disk space to extract %s: %s MB needed, %s MB free"),
                                   {shownArchive, std::to_string((needed + mb - 1) / mb), std::to_string(free / mb)}),
                            ErrorKind::FileSystem, ENOSPC, platform::kDiskFull);
            }
        }
    }

    void Run()
    {
        const zip_int64_t count = Zip().zip_get_num_entries(archive_, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<std::uint64_t>(i);
            const char* raw = Zip().zip_get_name(archive_, index, ZIP_FL_ENC_GUESS);
            // An entry without a readable name is shown by its number, such as "#4", to the
            // observer and in the failure text.
            const std::string entry = raw ? raw : "#" + std::to_string(i);
            // The observer hears of an entry before it is tried, so refused and left-out entries
            // are announced too.
            if (observer_)
                observer_->OnEntry(entry, index, static_cast<std::uint64_t>(count));
            try {
                if (!raw)
                    throw EntryFailure{Format(Tr("Unable to extract %s: %s"), {entry, Zip().zip_strerror(archive_)})};
                One(index, entry);
            } catch (const EntryFailure& f) {
                failures_.Record(index, f);
            }
        }
        // The flush comes before the failures are looked at, because committing the last batch may
        // record some itself.
        batch_.Flush();
        if (failures_.Set()) {
            const EntryFailure& last = failures_.Last();
            throw Error(Tr("Archive error: ") + last.text, last.kind, last.code, last.winCode);
        }
    }

private:
    static constexpr std::size_t kBufferSize = 256 * 1024;

    // Extracts one entry: checks its name and type, asks the guard, finds or makes the folder,
    // writes a staged file and hands it to the batch. A return without an exception means the
    // entry was extracted, parked for the next flush or left out by the guard.
    void One(std::uint64_t index, const std::string& entry)
    {
        const EntryPath path = CheckEntryName(entry);
        if (!path.refusal.empty()) {
            if (path.refusal == "empty")
                throw EntryFailure{Format(Tr("An entry without a name (%s) was not extracted"), {entry})};
            throw EntryFailure{Format(Tr("%s lies outside the destination folder"), {entry}), ErrorKind::Refused};
        }
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // Without attributes the entry is treated as a DOS one with no flags, so its type is
        // unknown and its mode comes from its first bytes.
        if (Zip().zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0)
            system = ZIP_OPSYS_DOS, attributes = 0;
        // Unix archivers keep the file mode in the upper 16 bits: 0x81A40000 shifted gives 0x81A4,
        // octal 0100644, a regular file with mode 0644.
        const mode_t unixMode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
        const mode_t type = unixMode & S_IFMT;
        if (type == S_IFLNK)
            throw EntryFailure{Format(Tr("%s is a symbolic link and was not extracted"), {entry}), ErrorKind::Refused};
        // An entry the guard leaves out is no failure and gets no folder. Refused names and links
        // have been thrown before this, so the guard isn't asked about them.
        if (guard_ && guard_->LeaveOut(entry, path.parts))
            return;
        // An entry counts as a folder by its trailing slash or by its stored type; either way it
        // is made even if nothing goes into it.
        if (path.folder || type == S_IFDIR) {
            tree_.Folder(path.parts, path.parts.size(), entry);
            return;
        }
        // Type 0 means none was stored, and the entry is taken as a file. Devices, pipes and
        // sockets end here.
        if (type != 0 && type != S_IFREG)
            throw EntryFailure{Format(Tr("%s is not a regular file and was not extracted"), {entry}),
                               ErrorKind::Refused};

        zip_stat_t st;
        Zip().zip_stat_init(&st);
        if (Zip().zip_stat_index(archive_, index, 0, &st) != 0)
            throw EntryFailure{Format(Tr("Unable to extract %s: %s"), {entry, Zip().zip_strerror(archive_)})};
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            throw EntryFailure{Tr("Invalid password")};

        // The reference holds until the next call of tree_.Folder, which may drop cached nodes;
        // there is none below.
        auto& folder = tree_.Folder(path.parts, path.parts.size() - 1, entry);
        // An entry "README.TXT" thus replaces an existing "readme.txt" under the old spelling
        // instead of landing beside it.
        const std::string name = tree_.RealName(folder, path.parts.back());
        struct stat existing {};
        // The guard is asked only when something other than a folder already has the name. A link
        // there counts as existing even if its target is gone.
        if (guard_ && ::fstatat(folder.handle->Get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(existing.st_mode)) {
            // If the guard fails, for instance because it can't do its work for the old file, the
            // entry fails here and nothing has been staged in its place.
            try {
                guard_->BeforeReplace(folder.handle->Get(), name, path.parts);
            } catch (const Error& e) {
                throw EntryFailure{e.what(), e.Kind(), e.Code(), e.WinCode()};
            } catch (const std::exception& e) {
                throw EntryFailure{e.what(), ErrorKind::Program};
            }
        }

        std::unique_ptr<zip_file_t, ZipFileCloser> in(Zip().zip_fopen_index(archive_, index, 0));
        if (!in) {
            zip_error_t* err = Zip().zip_get_error(archive_);
            if (Zip().zip_error_code_zip(err) == ZIP_ER_NOPASSWD || Zip().zip_error_code_zip(err) == ZIP_ER_WRONGPASSWD)
                throw EntryFailure{Tr("Invalid password")};
            throw EntryFailure{Format(Tr("Unable to extract %s: %s"), {entry, Zip().zip_error_strerror(err)})};
        }
        const auto readSome = [&]() -> std::size_t {
            const zip_int64_t n = Zip().zip_fread(in.get(), buffer_.data(), buffer_.size());
            if (n < 0)
                throw EntryFailure{Format(Tr("Unable to extract %s: %s"), {entry, Zip().zip_file_strerror(in.get())})};
            return static_cast<std::size_t>(n);
        };

        // The first block is read before the file is opened, since the mode may depend on its
        // bytes. An empty entry gives 0, skips the write loop and still becomes an empty file.
        std::size_t n = readSome();
        // Permission bits as stored, less the umask; never writable by group
        // or others, never set-id or sticky. An entry made elsewhere gets the
        // usual modes, a program's executable.
        const mode_t stored = unixMode & 0777;
        // With umask 022 a stored 0775 becomes 0755. With umask 077 a program without stored bits
        // goes from 0777 to 0700. The program test stands before the DOS read-only flag, so a
        // read-only program gets the program's mode.
        const mode_t mode = (stored != 0                                        ? stored
                             : LooksLikeProgram(buffer_.data(), n)              ? 0777
                             : (system == ZIP_OPSYS_DOS && (attributes & 0x01)) ? 0444
                                                                                : 0666) &
                            ~umask_ & ~static_cast<mode_t>(022);
        StagedFile out;
        // Only the owner can open the file while it is being written; the final mode is set once
        // the contents are complete.
        if (const int err = out.Open(folder.handle, name, 0600); err != 0)
            throw SystemFailure(entry, err);
        std::uint64_t total = 0;
        while (n > 0) {
            total += n;
            // Never more than the entry claims: the free space was checked against that.
            if ((st.valid & ZIP_STAT_SIZE) && total > st.size)
                throw EntryFailure{Format(Tr("Unable to extract %s: %s"), {entry, "larger than its stated size"})};
            if (!platform::WriteAll(out.Fd(), buffer_.data(), n))
                throw SystemFailure(entry, errno);
            FileStep();
            n = readSome();
        }
        if (::fchmod(out.Fd(), mode) != 0)
            throw SystemFailure(entry, errno);
        // The access time is left alone, and a failure to set the times does not fail the entry.
        if (st.valid & ZIP_STAT_MTIME) {
            const timespec times[2] = {{0, UTIME_OMIT}, {st.mtime, 0}};
            ::futimens(out.Fd(), times);
        }
        // Start writing the data out now, so that the one flush at the end of
        // the batch finds little left to do.
        ::sync_file_range(out.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
        if (const int err = out.Park(); err != 0)
            throw SystemFailure(entry, err);
        // The file still has its temporary name and would not show in a listing, so its final name
        // is noted by hand for later entries.
        tree_.Remember(folder, name);
        batch_.Add(index, entry, std::move(out), folder.device, total);
    }

    zip_t* archive_;
    DestinationTree& tree_;
    ExtractObserver* observer_;
    ExtractGuard* guard_;
    // Declared before batch_, which keeps a reference to it from construction on.
    FailureSlot failures_;
    Batch batch_;
    // One buffer serves all entries in turn; its contents are valid until the next read.
    std::vector<char> buffer_;
    mode_t umask_;
};

} // namespace

namespace {

[[noreturn]] void ThrowOpenError(const std::string& archive, zip_error_t& error)
{
    // The text is copied before zip_error_fini below, which frees what the error holds; the codes
    // are read before it for the same reason.
    const std::string text = Zip().zip_error_strerror(&error);
    // A system error is the file system's; anything else is the archive's own.
    int sysErr = Zip().zip_error_system_type(&error) == ZIP_ET_SYS ? Zip().zip_error_code_system(&error) : 0;
    // libzip reports a missing archive with a code of its own and no system error, so ENOENT is
    // filled in to make it a file system failure.
    if (Zip().zip_error_code_zip(&error) == ZIP_ER_NOENT)
        sysErr = ENOENT;
    Zip().zip_error_fini(&error);
    throw Error(Format(Tr("Unable to open the archive %s: %s"), {archive, text}),
                sysErr != 0 ? ErrorKind::FileSystem : ErrorKind::Format, sysErr);
}

void Extract(zip_t* zip, const std::string& shownArchive, int folderFd, const std::string& folder,
             ExtractObserver* observer, ExtractGuard* guard)
{
    DestinationTree tree(folderFd, folder);
    Extractor extractor(zip, tree, observer, guard);
    extractor.Survey(shownArchive);
    extractor.Run();
}

} // namespace

void ExtractArchive(const std::string& archive, const std::string& folder, ExtractObserver* observer,
                    ExtractGuard* guard)
{
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> zip(Zip().zip_open(archive.c_str(), ZIP_RDONLY, &code));
    if (!zip) {
        // zip_open gives back a bare code; it is turned into a zip_error_t so that both ways of
        // opening share one failure path.
        zip_error_t error;
        Zip().zip_error_init_with_code(&error, code);
        ThrowOpenError(archive, error);
    }
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        const int winCode = platform::WinErrorFromErrno(err, folder);
        throw Error(Format(Tr("Unable to open the folder %s. Error=%s"), {folder, std::to_string(winCode)}),
                    ErrorKind::FileSystem, err, winCode);
    }
    Extract(zip.get(), archive, fd.Get(), folder, observer, guard);
}

// The descriptor's ownership passes from the UniqueFd to the FILE, then to the zip source, then to
// the archive, and each step that fails must free what the step before it owned. The destination
// is reached through folderFd; folderPath serves error reports.
void ExtractArchiveAt(platform::UniqueFd archive, const std::string& shownArchive, int folderFd,
                      const std::string& folderPath, ExtractObserver* observer, ExtractGuard* guard)
{
    zip_error_t error;
    Zip().zip_error_init(&error);
    FILE* file = ::fdopen(archive.Get(), "rb");
    // The UniqueFd still owns the descriptor here and closes it when the exception leaves.
    if (!file) {
        Zip().zip_error_set(&error, ZIP_ER_OPEN, errno);
        ThrowOpenError(shownArchive, error);
    }
    (void)archive.Release(); // the FILE owns it now
    // Offset 0 and length -1 take the whole file. On success the source closes the FILE; on
    // failure that stays with the caller.
    zip_source_t* source = Zip().zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
        ThrowOpenError(shownArchive, error);
    }
    std::unique_ptr<zip_t, ZipCloser> zip(Zip().zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!zip) {
        // A failed open does not take over the source. Freeing it also closes the FILE, so no
        // fclose belongs here.
        Zip().zip_source_free(source);
        ThrowOpenError(shownArchive, error);
    }
    // The failure paths release the error inside ThrowOpenError; this is the release for success.
    Zip().zip_error_fini(&error);
    Extract(zip.get(), shownArchive, folderFd, folderPath, observer, guard);
}

} // namespace qx::update
