/*
 * Reads the umask by setting it, then adds 022, so 077 stays 077.
 */
#include "login/site_folders.h"

#include <sys/stat.h>

namespace qx {

void LimitUmaskForSites()
{
    const mode_t old = ::umask(022);
    ::umask(old | 022);
}

} // namespace qx
