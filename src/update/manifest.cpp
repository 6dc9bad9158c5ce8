#include "update/manifest.h"

#include "common/text.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/unicode.h"
#include "protocol/host_text.h"
#include "update/base/install_texts.h"
#include "update/site/site_folder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

namespace {

constexpr int kFieldCount = 14;

// Fields 1..14 of a line, split at ";" without trimming, as GetPiece splits them.
std::array<std::string_view, kFieldCount> SplitFields(std::string_view line)
{
    std::array<std::string_view, kFieldCount> fields{};
    if (TrimRightText(line).empty())
        return fields;
    std::size_t start = 0;
    for (int i = 0; i < kFieldCount; ++i) {
        const std::size_t next = line.find(';', start);
        if (next == std::string_view::npos) {
            fields[i] = line.substr(start);
            break;
        }
        fields[i] = line.substr(start, next - start);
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

// The line as shown in messages: control characters made visible, long lines cut.
std::string ShownLine(const std::string& line)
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

// Empty when `name` is a plain file name, else why it is not.
bool PlainName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c < 32 || c == 127 || c == '/' || c == '\\' || c == '*' || c == '?')
            return false; // "*" and "?" would act as masks where files are looked up
    return true;
}

} // namespace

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

ManifestEntry ParseManifestLine(const std::string& line, int index)
{
    return ParseManifestLine(std::string(line), index);
}

ManifestEntry ParseManifestLine(std::string&& line, int index)
{
    ManifestEntry e;
    e.index = index;
    e.line = std::move(line);
    const auto f = SplitFields(e.line);
    e.name = std::string(f[0]);
    e.destination = std::string(f[1]);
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
    return e;
}

std::string TargetName(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return name;
    const std::string ext = UpperText(TrimText(std::string_view(name).substr(dot + 1)));
    if (ext.empty() || ext.front() != '_')
        return name;
    const std::string base = UpperText(std::string_view(name).substr(0, dot));
    if (ext.size() == 1)
        return base;
    return base + "." + platform::Utf8Prefix(std::string_view(ext).substr(1), 99);
}

Manifest Manifest::FromText(const std::string& hostBytes, const InstallFolders& folders)
{
    const std::string text = HostCodePage().ToUtf8(hostBytes);
    SiteFolders site(folders);
    std::unordered_map<std::string, std::pair<std::string, SitePlace>> places;
    Manifest m;
    m.entries_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    int index = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last)
            end = text.size();
        std::size_t len = end - start;
        if (len > 0 && text[start + len - 1] == '\r')
            --len;
        ManifestEntry e = ParseManifestLine(std::string(text, start, len), index);
        // An odd line is skipped on its own; the rest of the list stands.
        auto refused = [&](const std::string& why) {
            m.refusals_.push_back(Format(Tr("Line %s of the update list was skipped: %s"),
                                         {std::to_string(index + 1), ShownLine(e.line)}) +
                                  " (" + why + ")");
            e.state = EntryState::Refused;
            e.folder.clear();
            e.targetName.clear();
            e.loginFile = false;
        };
        if (!e.Empty() && !PlainName(e.name)) {
            refused(Tr("the file name is not a plain file name"));
        } else if (!e.Empty() && !PlainName(TargetName(e.name))) {
            refused(Tr("the file name is not a plain file name"));
        } else if (!e.Empty()) {
            e.targetName = TargetName(e.name);
            // A manifest names few folders for many files: each is resolved once.
            auto known = places.find(e.destination);
            if (known == places.end()) {
                std::string folder = ExpandFolder(e.destination, folders);
                const auto where = site.Classify(folder);
                // A link that another user could have planted on the way is named, not just refused.
                if (!site.Relative(folder).empty()) {
                    try {
                        site.Check(folder);
                    } catch (const LinkRefused&) {
                        throw;
                    } catch (const Error&) {
                        if (where != SitePlace::Outside)
                            throw; // an outside line is skipped below
                    }
                }
                known = places.emplace(e.destination, std::make_pair(std::move(folder), where)).first;
            }
            e.folder = known->second.first;
            const auto place = known->second.second;
            if (place == SitePlace::Outside)
                refused(Tr("the destination lies outside the installation's folders"));
            else
                e.loginFile = place == SitePlace::Common || e.destination.find("\\COMMON") != std::string::npos;
        }
        m.entries_.push_back(std::move(e));
        ++index;
        if (last)
            break;
        start = end + 1;
    }
    return m;
}

namespace {

Manifest FromFd(int fd, const std::string& shown, const InstallFolders& folders)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        throw Error(Format(Tr("Could not read the file: %s"), {shown}) + " (" + std::strerror(errno) + ")");
    if (!S_ISREG(st.st_mode))
        throw Error(Format(Tr("Could not read the file: %s"), {shown}) + " (" + std::strerror(EINVAL) + ")");
    if (st.st_size > kMaxManifestBytes)
        throw Error(Format(Tr("The update list %s is larger than %s MB and was refused"),
                           {shown, std::to_string(kMaxManifestBytes >> 20)}));
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error(Format(Tr("Could not read the file: %s"), {shown}) + " (" + std::strerror(errno) + ")");
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return Manifest::FromText(bytes, folders);
}

} // namespace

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
                byName_.try_emplace(UpperText(e.name), e.index);
        indexed_ = true;
    }
    const auto it = byName_.find(UpperText(name));
    return it == byName_.end() ? -1 : it->second;
}

} // namespace qx::update
