#include "update/fetch/resume.h"

#include "platform/file_io.h"
#include "platform/folder.h"
#include "platform/folder_index.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

namespace {

// Only a regular file of our own, with one name, that nobody else may write.
std::string ReadSmall(int at, const std::string& path)
{
    platform::UniqueFd fd(::openat(at, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !platform::PlainlyOurs(st) || st.st_size > 4096)
        return {};
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    if (::read(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return {};
    return text;
}

} // namespace

PartialDownload::PartialDownload(std::string folder, std::string name, std::string url, std::int64_t size,
                                 std::int32_t stamp, int at)
    : at_(at), url_(std::move(url)), size_(size), stamp_(stamp)
{
    if (at_ != AT_FDCWD) {
        body_ = "." + name + ".partial";
        record_ = body_ + ".info";
        return;
    }
    const std::string target = platform::ResolvePath(folder + name);
    const std::size_t slash = target.rfind('/');
    const std::string dir = target.substr(0, slash + 1), base = target.substr(slash + 1);
    body_ = dir + "." + base + ".partial";
    record_ = body_ + ".info";
}

std::string PartialDownload::RecordText(const std::string& validator, const struct stat& body) const
{
    // The body's device and inode: a file put under its name later is
    // another file, whatever it holds.
    return "size=" + std::to_string(size_) + "\nstamp=" + std::to_string(stamp_) + "\nurl=" + url_ +
           "\nfile=" + std::to_string(body.st_dev) + ":" + std::to_string(body.st_ino) + "\nvalidator=" + validator +
           "\n";
}

int PartialDownload::Open()
{
    offset_ = 0;
    validator_.clear();
    fd_.Reset();
    bodyFile_ = {};
    platform::UniqueFd fd(::openat(at_, body_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.Get(), &st) == 0 && platform::PlainlyOurs(st) && st.st_size > 0 && st.st_size < size_) {
        // The record must describe this very version of this file.
        const std::string record = ReadSmall(at_, record_);
        const std::string prefix = RecordText("", st);
        if (record.size() > prefix.size() && record.compare(0, prefix.size() - 1, prefix, 0, prefix.size() - 1) == 0) {
            std::string validator = record.substr(prefix.size() - 1);
            if (!validator.empty() && validator.back() == '\n')
                validator.pop_back();
            if (!validator.empty() && validator.find_first_of("\r\n") == std::string::npos &&
                ::lseek(fd.Get(), st.st_size, SEEK_SET) == st.st_size) {
                offset_ = st.st_size;
                validator_ = validator;
                bodyFile_ = st;
                fd_ = std::move(fd);
                return 0;
            }
        }
    }
    // From the start: whatever stands under the names goes.
    fd.Reset();
    Forget();
    fd_ = platform::UniqueFd(::openat(at_, body_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_)
        return errno;
    if (::fstat(fd_.Get(), &bodyFile_) != 0)
        bodyFile_ = {};
    return 0;
}

void PartialDownload::Remember(const net::ResponseHead& head)
{
    // A strong ETag names exactly these bytes; else the modification date.
    std::string validator = head.etag.rfind("W/", 0) == 0 ? std::string() : head.etag;
    if (validator.empty())
        validator = head.lastModified;
    if (!head.acceptsRanges || validator.empty() || validator.find_first_of("\r\n") != std::string::npos) {
        ::unlinkat(at_, record_.c_str(), 0);
        return;
    }
    if (validator == validator_)
        return; // the record holds it already
    if (bodyFile_.st_ino == 0) {
        ::unlinkat(at_, record_.c_str(), 0);
        return; // the body is unknown: nothing could be resumed safely
    }
    // The record is replaced as a whole: a crash leaves the old or the new one.
    ::unlinkat(at_, record_.c_str(), 0);
    const std::string temp = record_ + ".new";
    ::unlinkat(at_, temp.c_str(), 0);
    platform::UniqueFd fd(::openat(at_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string text = RecordText(validator, bodyFile_);
    if (!fd || !platform::WriteAll(fd.Get(), text.data(), text.size()) || ::fsync(fd.Get()) != 0 || !fd.Close() ||
        ::renameat(at_, temp.c_str(), at_, record_.c_str()) != 0)
        ::unlinkat(at_, temp.c_str(), 0);
}

void PartialDownload::Forget()
{
    ::unlinkat(at_, record_.c_str(), 0);
    ::unlinkat(at_, body_.c_str(), 0);
}

} // namespace qx::update
