#pragma once
// `HandOffPage`: the sign-in address goes to the browser in a private file (new, mode 0600,
// removed again), not on its command line. `HandOffBase` picks a folder that a confined browser
// (a snap or a flatpak) may still read. Refusals throw qx::Error.
#include "platform/file_io.h"

#include <string>

namespace qx::sso {

// The sign-in address reaches the browser inside a small page in a file that
// only this user can read, never on its command line: every local user can
// read command lines in /proc, and the address carries the sign-in's state,
// nonce and code challenge.
class HandOffPage {
public:
    // Writes the page into "orvalis-sign-in" below `baseFolder` (created with
    // mode 0700; refused when it is a link or another user's). The file is
    // new (O_EXCL, O_NOFOLLOW) with mode 0600. Throws qx::Error.
    HandOffPage(const std::string& baseFolder, const std::string& url);
    // Removes the file, and the folder when nothing else is in it.
    ~HandOffPage();
    HandOffPage(const HandOffPage&) = delete;
    HandOffPage& operator=(const HandOffPage&) = delete;

    const std::string& Path() const { return path_; }
    // "file://" + the path, percent-encoded.
    std::string FileURL() const;

private:
    platform::UniqueFd folder_;
    std::string folderPath_, name_, path_;
};

// The page itself: an immediate refresh to `url` and a link to it.
std::string HandOffHtml(const std::string& url);

// True for a browser program that runs confined (a snap or a flatpak) and may
// not read the user's runtime folder. `program` is a name or path as started;
// "xdg-open" is judged by the desktop entry it uses for web pages.
bool IsConfinedBrowser(const std::string& program);

// Where the page goes: the private runtime folder (PrivateTempFolder) for an
// ordinary browser; for a confined one the user's download folder (which snaps
// and flatpaks are normally allowed to read), else the home folder.
std::string HandOffBase(bool confinedBrowser);

} // namespace qx::sso
