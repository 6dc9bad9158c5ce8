/*
 * Looks texts up in one domain and fills formats separately: Format translates nothing itself, so
 * a caller hands it the result of Tr.
 */
#include "update/install_texts.h"

#include "common/translation.h"

namespace qx::update {

std::string Tr(const char* english) { return Translate(kTextDomain, english); }

std::string Format(const std::string& format, std::initializer_list<std::string> args)
{
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == '%') {
                out += '%';
                // Stepping over the second "%" makes "%%s" a literal "%s" that uses up no
                // argument.
                ++i;
                continue;
            }
            if (format[i + 1] == 's') {
                if (next != args.end())
                    out += *next++;
                ++i;
                continue;
            }
        }
        // A "%" at the end or before another character stays, as in "5% done".
        out += format[i];
    }
    return out;
}

} // namespace qx::update
