#pragma once
#include "net/transport.h"

#include <string>

namespace qx::update {

// How downloads reach the host, from the site's bin/ads.ini. Without the
// file every value is empty and both ports are 0.
struct ConnectionSettings : net::ProxySettings {
    std::string installURL; // replaces the caller's URL when not empty

    // Reads the file when it exists (sections and keys without regard to case);
    // missing keys take their defaults: "BASIC", ports 80.
    static ConnectionSettings Read(const std::string& adsIni);
};

} // namespace qx::update
