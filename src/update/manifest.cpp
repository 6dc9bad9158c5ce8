#include "update/manifest.h"

#include "common/text.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/memory.h"
#include "platform/unicode.h"
#include "protocol/host_text.h"
#include "update/base/install_texts.h"
#include "update/site/site_folder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace qx::update {

// The one copy of a manifest's text that its entries refer into, with the
// values derived from it. It grows only while the manifest is read, and
// every text handed out stays where it is.
struct ManifestStorage {
    std::string text;                // the whole list in UTF-8, or one line
    std::deque<std::string> folders; // each destination folder once, expanded

    // A copy of `s` that stays put: installed names that differ from the host's.
    ManifestText Keep(std::string_view s)
    {
        constexpr std::size_t kBlock = 64 << 10;
        if (blocks_.empty() || s.size() > blockSize_ - used_) {
            blockSize_ = std::max(kBlock, s.size());
            blocks_.push_back(std::make_unique<char[]>(blockSize_));
            used_ = 0;
        }
        char* at = blocks_.back().get() + used_;
        std::memcpy(at, s.data(), s.size());
        used_ += s.size();
        return ManifestText(std::string_view(at, s.size()));
    }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t blockSize_ = 0, used_ = 0; // of blocks_.back()
};

namespace {

constexpr int kFieldCount = 14;

// Fields 1..14 of a line, split at ";" without trimming, as GetPiece splits them.
std::array<std::string_view, kFieldCount> SplitFields(std::string_view line)
{
    std::array<std::string_view, kFieldCount> fields{};
    if (std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; }))
        return fields; // blank
    std::size_t start = 0;
    for (int i = 0; i < kFieldCount; ++i) {
        const std::size_t next = line.find(';', start);
        if (next == std::string_view::npos) {
            fields[static_cast<std::size_t>(i)] = line.substr(start);
            break;
        }
        fields[static_cast<std::size_t>(i)] = line.substr(start, next - start);
        start = next + 1;
    }
    return fields;
}

// The integer value with trailing blanks removed; 0 when empty or not an integer.
template <typename Int>
Int NumberField(std::string_view field)
{
    while (!field.empty() && static_cast<unsigned char>(field.back()) <= 32)
        field.remove_suffix(1);
    if (!field.empty() && field.front() == '+')
        field.remove_prefix(1);
    Int value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size() || field.empty())
        return 0;
    return value;
}

bool Flag(std::string_view field) { return field == "Y"; }

// The fields of `line`; the entry's texts refer into it.
void SetFields(ManifestEntry& e, std::string_view line, int index)
{
    e.index = index;
    e.line = ManifestText(line);
    const auto f = SplitFields(line);
    e.name = ManifestText(f[0]);
    e.destination = ManifestText(f[1]);
    e.stamp = NumberField<std::int32_t>(f[2]);
    e.size = NumberField<std::int64_t>(f[3]);
    if (e.size < -1)
        e.size = -1; // no size at all: never a download without a limit

    e.installHost = Flag(f[4]);
    e.installRemote = Flag(f[5]);
    e.installHome = Flag(f[6]);
    e.installTphonsolo = Flag(f[7]);
    e.installKreader = Flag(f[8]);
    e.refresh = Flag(f[9]);
    e.utcStamp = NumberField<std::int32_t>(f[12]);
    e.archiveFlag = Flag(f[13]);
}

// The line as shown in messages: control characters made visible, long lines cut.
std::string ShownLine(std::string_view line)
{
    std::string shown;
    for (unsigned char c : line) {
        if (c < 32 || c == 127)
            shown += '?';
        else
            shown += static_cast<char>(c);
        if (shown.size() >= 200) {
            shown += "...";
            break;
        }
    }
    return shown;
}

// Whether `name` is a plain file name.
bool PlainName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c < 32 || c == 127 || c == '/' || c == '\\' || c == '*' || c == '?')
            return false; // "*" and "?" would act as masks where files are looked up
    return true;
}

// The installed name, kept in `storage` only when it differs from the host's.
ManifestText KeptTargetName(ManifestStorage& storage, ManifestText name)
{
    // Without "_" after the last dot the name stays as it is.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.find('_', dot) == std::string_view::npos)
        return name;
    const std::string target = TargetName(name);
    return target == std::string_view(name) ? name : storage.Keep(target);
}

// The hash of the upper-cased name; ASCII names are not copied for it.
std::uint32_t UpperNameHash(std::string_view name)
{
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    const std::string upper = ascii ? std::string() : UpperText(name);
    std::uint64_t h = 14695981039346656037ull; // FNV-1a
    for (char c : ascii ? name : std::string_view(upper)) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::size_t LineCount(std::string_view text)
{
    const auto ends = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return ends + (text.empty() || text.back() == '\n' ? 0 : 1);
}

Error TooManyLines(const std::string& shown)
{
    return Error(Format(Tr("The update list %s has more than %s lines and was refused"),
                        {shown, std::to_string(kMaxManifestLines)}),
                 ErrorKind::Refused);
}

} // namespace

// A million entries must stay within about 120 MiB.
static_assert(sizeof(ManifestEntry) <= 120);

bool ManifestEntry::IsArchive() const { return archiveFlag && UpperText(name).find("._ZIP") != std::string::npos; }

bool ManifestEntry::InstallsFor(const std::string& installType) const
{
    if (installType == "HOST")
        return installHost;
    if (installType == "HOME")
        return installHome;
    if (installType == "REMOTE")
        return installRemote;
    if (installType == "TPHONSOLO")
        return installTphonsolo;
    if (installType == "KREADER")
        return installKreader;
    return false;
}

std::vector<std::string> ListedNames(const std::string& hostText)
{
    const std::string text = HostCodePage().ToUtf8(hostText);
    std::vector<std::string> names;
    std::size_t start = 0;
    for (int index = 0; start < text.size(); ++index) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const ManifestEntry e = ParseManifestLine(text.substr(start, end - start), index);
        if (!e.name.empty())
            names.emplace_back(e.name);
        start = end + 1;
    }
    return names;
}

std::set<std::string> NamesInList(const std::string& hostText)
{
    std::set<std::string> names;
    for (const std::string& name : ListedNames(hostText))
        names.insert(UpperText(name));
    return names;
}

ManifestEntry ParseManifestLine(std::string line, int index)
{
    auto storage = std::make_shared<ManifestStorage>();
    storage->text = std::move(line);
    ManifestEntry e;
    SetFields(e, storage->text, index);
    e.storage = std::move(storage);
    return e;
}

std::string TargetName(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return std::string(name);
    const std::string ext = UpperText(TrimText(name.substr(dot + 1)));
    if (ext.empty() || ext.front() != '_')
        return std::string(name);
    const std::string base = UpperText(name.substr(0, dot));
    if (ext.size() == 1)
        return base;
    return base + "." + platform::Utf8Prefix(std::string_view(ext).substr(1), 99);
}

Manifest Manifest::FromText(const std::string& hostBytes, const InstallFolders& folders)
{
    auto storage = std::make_shared<ManifestStorage>();
    storage->text = HostCodePage().ToUtf8(hostBytes);
    return Parse(std::move(storage), "tnfiles.lst", folders);
}

Manifest Manifest::Parse(std::shared_ptr<ManifestStorage> storage, const std::string& shown,
                         const InstallFolders& folders)
{
    const std::string_view text = storage->text;
    const std::size_t lines = LineCount(text);
    if (lines > kMaxManifestLines)
        throw TooManyLines(shown);
    SiteFolders site(folders);
    // A manifest names few folders for many files: each destination is
    // expanded once, and each folder it expands to is judged once.
    struct Place {
        ManifestText folder;
        SitePlace where;
    };
    std::unordered_map<std::string_view, Place> byDestination; // keys refer into the text
    std::unordered_map<std::string_view, Place> byFolder;      // keys refer into storage->folders
    std::string_view lastDestination;
    const Place* last = nullptr;
    auto placeOf = [&](ManifestText destination) -> const Place& {
        if (last && destination == lastDestination)
            return *last;
        auto known = byDestination.find(destination);
        if (known == byDestination.end()) {
            std::string expanded = ExpandFolder(std::string(destination), folders);
            auto judged = byFolder.find(expanded);
            if (judged == byFolder.end()) {
                const auto where = site.Classify(expanded);
                // A link that another user could have planted on the way is named, not just refused.
                if (!site.Relative(expanded).empty()) {
                    try {
                        site.Check(expanded);
                    } catch (const Error& failure) {
                        if (failure.Kind() == ErrorKind::LinkRefused || where != SitePlace::Outside)
                            throw; // an outside line is skipped below
                    }
                }
                const std::string& folder = storage->folders.emplace_back(std::move(expanded));
                judged = byFolder.emplace(folder, Place{ManifestText(folder), where}).first;
            }
            known = byDestination.emplace(destination, judged->second).first;
        }
        lastDestination = destination;
        last = &known->second;
        return *last;
    };

    Manifest m;
    m.entries_.reserve(lines);
    platform::PrepareToFill(m.entries_.data(), lines * sizeof(ManifestEntry));
    std::size_t start = 0;
    int index = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool lastLine = end == std::string_view::npos;
        if (lastLine)
            end = text.size();
        std::size_t len = end - start;
        if (len > 0 && text[start + len - 1] == '\r')
            --len;
        ManifestEntry& e = m.entries_.emplace_back();
        SetFields(e, text.substr(start, len), index);
        e.storage = storage;
        // An odd line is skipped on its own; the rest of the list stands.
        auto refused = [&](const std::string& why) {
            m.refusals_.push_back(Format(Tr("Line %s of the update list was skipped: %s"),
                                         {std::to_string(index + 1), ShownLine(e.line)}) +
                                  " (" + why + ")");
            e.state = EntryState::Refused;
            e.folder = {};
            e.targetName = {};
            e.loginFile = false;
        };
        if (e.Empty()) {
            // nothing to derive
        } else if (!PlainName(e.name)) {
            refused(Tr("the file name is not a plain file name"));
        } else if (const ManifestText target = KeptTargetName(*storage, e.name);
                   target.data() != e.name.data() && !PlainName(target)) {
            refused(Tr("the file name is not a plain file name"));
        } else {
            e.targetName = target;
            const Place& place = placeOf(e.destination);
            e.folder = place.folder;
            if (place.where == SitePlace::Outside)
                refused(Tr("the destination lies outside the installation's folders"));
            else
                e.loginFile = place.where == SitePlace::Common || e.destination.find("\\COMMON") != std::string::npos;
        }
        ++index;
        if (lastLine)
            break;
        start = end + 1;
    }
    return m;
}

Manifest Manifest::FromFd(int fd, const std::string& shown, const InstallFolders& folders)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        throw Error(Format(Tr("Could not read the file: %s"), {shown}) + " (" + std::strerror(errno) + ")",
                    ErrorKind::FileSystem, errno);
    if (!S_ISREG(st.st_mode))
        throw Error(Format(Tr("Could not read the file: %s"), {shown}) + " (" + std::strerror(EINVAL) + ")",
                    ErrorKind::FileSystem, EINVAL);
    if (st.st_size > kMaxManifestBytes)
        throw Error(Format(Tr("The update list %s is larger than %s MB and was refused"),
                           {shown, std::to_string(kMaxManifestBytes >> 20)}),
                    ErrorKind::Refused);
    // Read and converted a piece at a time straight into the copy the
    // entries keep: the host's bytes are never held whole beside it, and the
    // small piece stays in the cache (fresh pages are dear to fault in).
    auto storage = std::make_shared<ManifestStorage>();
    std::string& text = storage->text;
    const auto total = static_cast<std::size_t>(st.st_size);
    text.reserve(total);
    platform::PrepareToFill(text.data(), total);
    std::vector<char> piece(std::min<std::size_t>(total, 64 << 10));
    const platform::CodePage& codePage = HostCodePage();
    std::size_t done = 0;
    while (done < total) {
        const ssize_t n = ::pread(fd, piece.data(), std::min(piece.size(), total - done), static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error(Format(Tr("Could not read the file: %s"), {shown}) + " (" + std::strerror(errno) + ")",
                        ErrorKind::FileSystem, errno);
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
        // Letters beyond ASCII take more room: grow by an eighth, not by double.
        if (text.size() + static_cast<std::size_t>(n) > text.capacity())
            text.reserve(std::max(text.size() + static_cast<std::size_t>(n), text.capacity() + text.capacity() / 8));
        codePage.AppendUtf8(text, std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    return Parse(std::move(storage), shown, folders);
}

Manifest Manifest::Load(const std::string& file, const InstallFolders& folders)
{
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return FromFd(fd.Get(), file, folders);
}

Manifest Manifest::LoadAt(int folderFd, const std::string& name, const InstallFolders& folders)
{
    platform::UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return FromFd(fd.Get(), name, folders);
}

int Manifest::FindManifestEntry(const std::string& name) const
{
    if (!indexed_) {
        // Built on the first lookup: a comparison alone never needs it.
        byName_.reserve(entries_.size());
        for (const ManifestEntry& e : entries_)
            if (!e.name.empty() && e.state != EntryState::Refused)
                byName_.push_back(std::uint64_t{UpperNameHash(e.name)} << 32 | static_cast<std::uint32_t>(e.index));
        std::sort(byName_.begin(), byName_.end());
        indexed_ = true;
    }
    const std::uint64_t hash = UpperNameHash(name);
    const std::string upper = UpperText(name);
    // Equal hashes sort by index, so the first match is the first entry of that name.
    for (auto it = std::lower_bound(byName_.begin(), byName_.end(), hash << 32);
         it != byName_.end() && *it >> 32 == hash; ++it) {
        const auto index = static_cast<std::size_t>(*it & 0xFFFFFFFFu);
        if (UpperText(entries_[index].name) == upper)
            return static_cast<int>(index);
    }
    return -1;
}

} // namespace qx::update
