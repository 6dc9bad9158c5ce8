/*
 * Loads the deployment settings from an ini file, warns about names that look misspelled and hands
 * out values by name. Loading does not raise for an unreadable file or a missing section: the
 * reason is kept, and `Require` raises it once a value is really needed. Names pass through one
 * canonical spelling on storing and on reading, so case does not matter for known settings. The
 * process shares one instance, loaded on first use unless `SetDeployment` has put one in place
 * before.
 */
#include "platform/deployment.h"

#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/ini_file.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

namespace qx::platform {

namespace {
const char* const kSection = "Deployment";
// The spelling here is the one values are stored under and messages show. `Load` reads just these
// names, so a setting that is not listed is not picked up from the file and earns a warning.
const char* const kKeys[] = {
    "ApplicationToken", "ScrambleKey",  "FileCipherKey", "ServiceUser",    "ServicePassword",
    "AuthorityURL",     "HostCodePage", "CABundle",      "AllowPlainHttp", "WindowsFolder",
    "SystemFolder",     "UpdateKeys",   "SignInTimeout"}; // the last: read by the authentication component

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Edits (insert, delete, replace, swap of neighbours) between two names, case ignored.
std::size_t Distance(const std::string& a, const std::string& b)
{
    // `d[i][j]` holds the edits between the first i characters of `a` and the first j of `b`. The
    // first row and column compare with an empty name, which costs one edit per character.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours in swapped order count as one edit instead of two replacements:
            // "CABunlde" is 1 away from "CABundle".
            if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// Close enough to be a slip of the keyboard rather than another name.
bool LooksLike(const std::string& typed, const std::string& known)
{
    // Short names allow two edits, long ones a quarter of their length: "Deployment" has 10
    // letters and allows 2, so "Deploymnt" at distance 1 passes.
    return Distance(typed, known) <= std::max<std::size_t>(2, known.size() / 4);
}

std::string Trim(const std::string& s)
{
    // "\r" is trimmed too, so files with Windows line ends yield the same names.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

struct FileLayout {
    std::vector<std::string> sections;                     // in file order
    std::vector<std::pair<std::string, std::string>> keys; // section, key
};

FileLayout ReadLayout(const std::string& text)
{
    FileLayout layout;
    std::string section;
    std::size_t start = 0;
    // A last line without a newline is still read: `end` becomes the text size, and `start` then
    // steps past it and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            const auto close = line.find(']');
            // In "[Deployment]" the bracket closes at index 11, so 10 characters are taken.
            // Without a closing bracket the rest of the line is the name.
            section = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            layout.sections.push_back(section);
        } else if (const auto eq = line.find('='); eq != std::string::npos) {
            // Only the name is kept, not the value. Keys above the first section header get an
            // empty section name.
            layout.keys.emplace_back(section, Trim(line.substr(0, eq)));
        }
    }
    return layout;
}

std::string Canonical(const std::string& key)
{
    // An unknown name comes back unchanged, so it can still be stored and found, but then its case
    // matters.
    for (const char* k : kKeys)
        if (EqualsAsciiNoCase(key, k))
            return k;
    return key;
}

// A name as settings are spelled: what else stands left of "=" (a wrapped
// value, say) is never repeated in a warning, in case it is part of a key.
bool LooksLikeAName(const std::string& key)
{
    return !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

std::unique_ptr<DeploymentSettings>& Slot()
{
    static std::unique_ptr<DeploymentSettings> settings;
    return settings;
}
} // namespace

DeploymentSettings DeploymentSettings::Load(const std::string& file)
{
    DeploymentSettings s;
    s.file_ = file;
    std::string text;
    if (!ReadWholeFile(file, text)) {
        // errno is read straight after the failed read, before another call can change it. The
        // object returned has no values, just the file name and the reason for `Require`.
        s.readError_ = std::strerror(errno);
        return s;
    }
    s.Check(text);
    // The values from the same bytes that were checked: one read of the file.
    for (const char* key : kKeys) {
        // An absent key and an empty value are treated alike: neither is stored. Values come from
        // the correctly named section only; a lookalike section serves for warnings.
        std::string v = FindProfileValue(text, kSection, key).value_or("");
        if (!v.empty())
            s.values_[key] = std::move(v);
    }
    return s;
}

void DeploymentSettings::Check(const std::string& text)
{
    const FileLayout layout = ReadLayout(text);
    bool found = false;
    std::string lookalike;
    for (const auto& section : layout.sections) {
        found = found || EqualsAsciiNoCase(section, kSection);
        // The first lookalike in file order is kept. An exact match also passes this test, which
        // does no harm because the name is used only when `found` stays false.
        if (lookalike.empty() && LooksLike(section, kSection))
            lookalike = section;
    }
    if (!found) {
        sectionError_ = lookalike.empty() ? "it has no [Deployment] section"
                                          : "it has no [Deployment] section ([" + lookalike + "] looks misspelled)";
        warnings_.push_back(file_ + ": " + sectionError_);
    }
    for (const auto& [section, key] : layout.keys) {
        // Keys of a misspelled section are checked too, provided the real section is absent, so
        // one load reports both the wrong header and the wrong keys below it.
        if (!EqualsAsciiNoCase(section, kSection) && !(!found && EqualsAsciiNoCase(section, lookalike)))
            continue;
        // A known setting needs no look for its nearest neighbour.
        const std::string& name = key; // clang before 16 cannot capture a structured binding
        if (std::any_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return EqualsAsciiNoCase(name, k); }))
            continue;
        std::string nearest;
        std::size_t best = std::string::npos;
        for (const char* k : kKeys) {
            const std::size_t d = Distance(key, k);
            // The limit grows with the known name: "HostCodePage" has 12 letters and allows 3
            // edits. The strict comparison keeps the first of equally near names in the order of
            // `kKeys`.
            if (d <= std::max<std::size_t>(2, std::strlen(k) / 4) && d < best) {
                best = d;
                nearest = k;
            }
        }
        // Must come before the warning below, which quotes the key.
        if (!LooksLikeAName(key)) {
            warnings_.push_back(file_ + ": a line in [" + section + "] is not a setting");
            continue;
        }
        warnings_.push_back(
            file_ + ": " +
            (nearest.empty() ? key + " is not a deployment setting" : key + ": did you mean " + nearest + "?"));
    }
}

std::string DeploymentSettings::Get(const std::string& key) const
{
    const auto it = values_.find(Canonical(key));
    return it == values_.end() ? std::string() : it->second;
}

std::string DeploymentSettings::Require(const std::string& key) const
{
    // The causes are tested from the widest to the narrowest: unreadable file, missing section,
    // missing value. Each applies only while the value is empty, so one given through `Set` is
    // returned even if the file could not be read.
    std::string v = Get(key);
    if (v.empty() && !readError_.empty())
        throw Error("Cannot read the file " + file_ + " (" + readError_ + "); it should hold the deployment setting " +
                        Canonical(key) + ".",
                    ErrorKind::Setting);
    if (v.empty() && !sectionError_.empty())
        throw Error("The deployment setting " + Canonical(key) + " cannot be read from " + file_ + ": " +
                        sectionError_ + ".",
                    ErrorKind::Setting);
    if (v.empty())
        throw Error("The deployment setting " + Canonical(key) + " is missing in " +
                        (file_.empty() ? std::string("the deployment settings") : file_) + ".",
                    ErrorKind::Setting);
    return v;
}

// An empty value is stored as well, and `Require` then treats the setting as missing.
void DeploymentSettings::Set(const std::string& key, const std::string& value) { values_[Canonical(key)] = value; }

std::string DefaultDeploymentFile() { return ProgramFolder() + "deployment.ini"; }

const DeploymentSettings& Deployment()
{
    auto& slot = Slot();
    // A failed load also fills the slot, so the file is not tried again on later calls.
    if (!slot)
        slot = std::make_unique<DeploymentSettings>(DeploymentSettings::Load(DefaultDeploymentFile()));
    return *slot;
}

// Destroys the previous settings, so references obtained earlier from `Deployment()` must not be
// used after this call.
void SetDeployment(DeploymentSettings settings) { Slot() = std::make_unique<DeploymentSettings>(std::move(settings)); }

} // namespace qx::platform
