#pragma once
#include "net/transport.h"
#include "platform/file_io.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace qx::update {

// The partial body of a large download, kept beside its target across runs
// so that an interrupted download (connection lost, program killed) goes on
// where it stopped. The body stays under a fixed hidden name; a small file
// beside it records which version of which file it is (size and stamp as the
// manifest lists them, the address, and the validator the server gave) and
// which body it belongs to (its device and inode). A
// range is asked for only when all of that still holds, and on the
// server's condition that the file is unchanged (If-Range); otherwise the
// download starts over.
class PartialDownload {
public:
    // Smaller files start over: resuming them saves nothing worth the state.
    static constexpr std::int64_t kMinimumSize = 1 << 20;

    // `folder` ends with "/"; `stamp` identifies the file's version in the manifest.
    // With `at` (a folder held open), the files are named relative to it and
    // `folder` only names it in messages.
    PartialDownload(std::string folder, std::string name, std::string url, std::int64_t size, std::int32_t stamp,
                    int at = -100 /* AT_FDCWD */);

    // Opens the partial body for writing at its end, or a fresh empty one.
    // Sets Offset() and Validator(); 0 / empty mean "from the start". A file
    // that is not plainly ours (another owner, a link, writable by others) is
    // removed and never continued. errno on failure, else 0.
    int Open();
    int Fd() const { return fd_.Get(); }
    platform::UniqueFd& File() { return fd_; }
    std::int64_t Offset() const { return offset_; }
    const std::string& Validator() const { return validator_; }

    // What the server said about the body that follows: its validator is
    // recorded before the first byte is written, or the record removed when
    // there is none (nothing could be resumed safely).
    void Remember(const net::ResponseHead& head);

    // Relative to the folder held open, when one was given.
    const std::string& BodyPath() const { return body_; }
    const std::string& RecordPath() const { return record_; }
    // Removes the body and the record.
    void Forget();

private:
    std::string RecordText(const std::string& validator, const struct stat& body) const;

    int at_;
    std::string body_, record_, url_;
    std::int64_t size_;
    std::int32_t stamp_;
    platform::UniqueFd fd_;
    std::int64_t offset_ = 0;
    std::string validator_;
    struct stat bodyFile_ {}; // the body opened: its device and inode go into the record
};

} // namespace qx::update
