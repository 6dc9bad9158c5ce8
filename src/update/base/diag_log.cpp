/*
 * Appends log lines under two conditions: Line is dropped unless the log is enabled, Always needs
 * just a file name, and both swallow whatever AppendLogLine throws.
 */
#include "update/base/diag_log.h"

#include "common/messages.h"
#include "common/text.h"

namespace qx::update {

void DiagnosticLog::Line(const std::string& text) const
{
    if (!Enabled())
        return;
    try {
        AppendLogLine(file_, text, true);
    } catch (...) {
        // A diagnostic line must never end a run.
    }
}

void DiagnosticLog::Always(const std::string& text) const
{
    if (file_.empty())
        return;
    try {
        AppendLogLine(file_, text, true);
    } catch (...) {
    }
}

std::string DiagnosticLogFile(const std::string& dataFolder) { return AddBackslash(dataFolder) + "qxsoft.log"; }

} // namespace qx::update
