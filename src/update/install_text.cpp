/*
 * Fills message formats in one pass over the text InstallText returns, so a "%s" inside an
 * argument is copied as it stands.
 */
#include "update/install_text.h"

namespace qx::update {

std::string InstallText(const char* english)
{
    // The message catalogue of "Login.InstallProgress" hooks in here.
    return english;
}

std::string InstallFormat(const char* english, std::initializer_list<std::string> args)
{
    const std::string format = InstallText(english);
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (format[i + 1] == 's') {
                // With no argument left the "%s" simply vanishes: "%s of %s" with {"3"} gives "3
                // of ". Surplus arguments are ignored.
                if (next != args.end())
                    out += *next++;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

} // namespace qx::update
